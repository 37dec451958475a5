// Validated conversion of scipy.sparse.csc_matrix objects into the shared sparse matrix type.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

// The caller's own array when it already has the dtype; such an array must be writable, as the
// binding library's sparse conversion requires of the arrays it maps.
template <typename T>
ForcedArray<T> writable(ForcedArray<T> array) {
    if (!array.writeable()) throw py::value_error("array is not writeable");
    return array;
}

int dimension(py::handle extent, const char* name) {
    const auto value = extent.cast<long long>();
    if (value < 0 || value > std::numeric_limits<int>::max()) {
        throw py::value_error(std::string(name) + " has a dimension of " + std::to_string(value) +
                              "; dimensions must lie in [0, 2**31)");
    }
    return static_cast<int>(value);
}

// Column starts ascend from 0 or more, and the entries they span exist in indices and data.
void check_column_starts(const IndexArray& indptr, py::ssize_t index_count, py::ssize_t value_count,
                         int cols, const std::string& name) {
    if (indptr.size() != static_cast<py::ssize_t>(cols) + 1) {
        throw py::value_error(name + ": indptr has " + std::to_string(indptr.size()) +
                              " entries, but a matrix with " + std::to_string(cols) +
                              " columns needs " + std::to_string(static_cast<long long>(cols) + 1));
    }
    const std::int32_t* p = indptr.data();
    if (p[0] < 0) {
        throw py::value_error(name + ": indptr[0] = " + std::to_string(p[0]) +
                              " is negative; column starts must lie in [0, nnz]");
    }
    for (Eigen::Index c = 0; c < cols; ++c) {
        if (p[c + 1] < p[c]) {
            throw py::value_error(name + ": indptr decreases from " + std::to_string(p[c]) +
                                  " to " + std::to_string(p[c + 1]) + " at column " +
                                  std::to_string(c) + "; column starts must be non-decreasing");
        }
    }
    const std::int32_t nnz = p[cols];
    const std::pair<const char*, py::ssize_t> stored[] = {{"indices", index_count},
                                                          {"data", value_count}};
    for (const auto& [array_name, length] : stored) {
        if (length < nnz) {
            throw py::value_error(name + ": " + array_name + " has " + std::to_string(length) +
                                  " entries, fewer than the " + std::to_string(nnz) +
                                  " stored entries that indptr[-1] declares");
        }
    }
}

void check_row_range(const SparseMatrix& M, const std::string& name) {
    const int* inner = M.innerIndexPtr();
    for (Eigen::Index k = 0; k < M.nonZeros(); ++k) {
        if (inner[k] < 0 || inner[k] >= M.rows()) {
            throw py::value_error(name + ": row index " + std::to_string(inner[k]) +
                                  " lies outside [0, " + std::to_string(M.rows()) + ")");
        }
    }
}

// Orders each column's entries by row. Stable, so repeated positions keep their input order;
// they stay separate entries, which every product sums into the value the matrix means.
void sort_rows_in_columns(SparseMatrix& M) {
    int* inner = M.innerIndexPtr();
    Complex* values = M.valuePtr();
    const int* outer = M.outerIndexPtr();
    std::vector<std::pair<int, Complex>> column;
    for (Eigen::Index c = 0; c < M.outerSize(); ++c) {
        const int begin = outer[c];
        const int end = outer[c + 1];
        if (std::is_sorted(inner + begin, inner + end)) continue;
        column.clear();
        for (int k = begin; k < end; ++k) column.emplace_back(inner[k], values[k]);
        std::stable_sort(column.begin(), column.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (int k = begin; k < end; ++k) {
            inner[k] = column[static_cast<std::size_t>(k - begin)].first;
            values[k] = column[static_cast<std::size_t>(k - begin)].second;
        }
    }
}

}  // namespace

SparseMatrix convert_csc_matrix(py::handle csc, const char* name, bool require_rows_in_range) {
    const std::string prefix = std::string(name) + ": ";
    const ComplexArray data = writable(ComplexArray(csc.attr("data")));
    const IndexArray indices =
        writable(convert_index_array(csc.attr("indices"), prefix + "row index "));
    const IndexArray indptr =
        writable(convert_index_array(csc.attr("indptr"), prefix + "column start "));
    const py::tuple shape(csc.attr("shape"));
    const int rows = dimension(shape[0], name);
    const int cols = dimension(shape[1], name);
    check_column_starts(indptr, indices.size(), data.size(), cols, name);

    // Entries before indptr[0] belong to no column; the copy starts its columns at 0.
    const std::int32_t* p = indptr.data();
    SparseMatrix matrix(rows, cols);
    matrix.resizeNonZeros(p[cols] - p[0]);
    // 64-bit, so that the last pointer (c == cols) is reached also when cols is INT_MAX.
    for (Eigen::Index c = 0; c <= cols; ++c) matrix.outerIndexPtr()[c] = p[c] - p[0];
    std::copy(indices.data() + p[0], indices.data() + p[cols], matrix.innerIndexPtr());
    std::copy(data.data() + p[0], data.data() + p[cols], matrix.valuePtr());

    if (require_rows_in_range) check_row_range(matrix, name);
    sort_rows_in_columns(matrix);
    return matrix;
}

}  // namespace excitation_trelvane
