// Argument checks and the validated conversion of SciPy CSR matrix objects.
#include <algorithm>
#include <vector>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

bool has_csr_attributes(py::handle object) {
    // PyObject_HasAttrString treats a lookup that raises as absence.
    return PyObject_HasAttrString(object.ptr(), "data") == 1 &&
           PyObject_HasAttrString(object.ptr(), "indices") == 1 &&
           PyObject_HasAttrString(object.ptr(), "indptr") == 1;
}

void require_csr_attributes(py::handle object, const char* message) {
    if (!has_csr_attributes(object)) throw std::runtime_error(message);
}

void require_one_dimensional(const py::array& psi0) {
    if (psi0.ndim() != 1) throw std::runtime_error("psi0 must be a 1D array");
}

}  // namespace

void check_csr_arguments(py::handle H0, py::handle mux, py::handle muy, const py::array& psi0) {
    require_csr_attributes(H0, "H0 must be a scipy.sparse.csr_matrix");
    require_csr_attributes(mux, "mux must be a scipy.sparse.csr_matrix");
    require_csr_attributes(muy, "muy must be a scipy.sparse.csr_matrix");
    require_one_dimensional(psi0);
}

void check_csr_arguments(py::handle H0, const py::array& psi0) {
    require_csr_attributes(H0, "H0 must be a scipy.sparse.csr_matrix");
    require_one_dimensional(psi0);
}

void check_csr_arguments(py::handle H0) {
    require_csr_attributes(H0, "H0 must be a scipy.sparse.csr_matrix");
}

SparseMatrix csr_to_column_major(int rows, int cols, const std::int32_t* indptr,
                                 const std::int32_t* indices, const Complex* data) {
    // Counting sort by column: walking the rows in order leaves the rows of each column
    // ascending and repeated positions in input order, with one allocation for all entries.
    std::vector<int> outer(static_cast<std::size_t>(cols) + 1, 0);
    for (int i = 0; i < rows; ++i) {
        for (std::int32_t k = indptr[i]; k < indptr[i + 1]; ++k) ++outer[indices[k] + 1];
    }
    for (int c = 0; c < cols; ++c) outer[c + 1] += outer[c];

    SparseMatrix matrix(rows, cols);
    matrix.resizeNonZeros(outer[static_cast<std::size_t>(cols)]);
    std::copy(outer.begin(), outer.end(), matrix.outerIndexPtr());
    std::vector<int> next(outer.begin(), outer.end() - 1);
    for (int i = 0; i < rows; ++i) {
        for (std::int32_t k = indptr[i]; k < indptr[i + 1]; ++k) {
            const int slot = next[indices[k]]++;
            matrix.innerIndexPtr()[slot] = i;
            matrix.valuePtr()[slot] = data[k];
        }
    }
    return matrix;
}

SparseMatrix convert_csr_matrix(py::handle object) {
    const py::object is_csr = py::module_::import("scipy.sparse").attr("isspmatrix_csr");
    if (!py::bool_(is_csr(object))) {
        throw py::type_error("matrix must be scipy.sparse.csr_matrix");
    }

    const ComplexArray data(object.attr("data"));
    const IndexArray indices =
        convert_index_array(object.attr("indices"), "invalid column index: ");
    const IndexArray indptr = convert_index_array(object.attr("indptr"), "invalid indptr values: ");
    const py::tuple shape(object.attr("shape"));
    const int rows = shape[0].cast<int>();
    const int cols = shape[1].cast<int>();

    if (rows < 1 || cols < 1) throw py::value_error("matrix dimensions must be positive");
    if (indptr.size() != static_cast<py::ssize_t>(rows) + 1) {
        throw py::value_error("indptr size must be rows + 1");
    }
    // Bounds-tested access: an indptr of more than one dimension fails here.
    if (indptr.at(indptr.size() - 1) != data.size()) {
        throw py::value_error("inconsistent CSR structure: indptr[-1] != data.size");
    }
    if (indices.size() != data.size()) {
        throw py::value_error("inconsistent CSR structure: indices.size != data.size");
    }

    // Row by row, pointers first and then the row's column indices: the first fault found is
    // the one an entry-by-entry fill would meet.
    const std::int32_t* p = indptr.data();
    const std::int32_t* idx = indices.data();
    const py::ssize_t size = data.size();
    for (int i = 0; i < rows; ++i) {
        const std::int32_t a = p[i];
        const std::int32_t b = p[i + 1];
        if (a < 0 || b < a || b > size) throw py::value_error("invalid indptr values");
        for (std::int32_t k = a; k < b; ++k) {
            if (idx[k] < 0 || idx[k] >= cols) throw py::value_error("invalid column index");
        }
    }
    return csr_to_column_major(rows, cols, p, idx, data.data());
}

}  // namespace excitation_trelvane
