// Assembly of the three matrices of the raw-array entry from their CSR arrays.
#include <limits>
#include <string>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

// Turns nine raw CSR arrays into three N x N column-major matrices. The entry point first settles
// dimensions and lengths, then has the rows of each matrix checked, and only then converts,
// because csr_to_column_major tests no bounds itself. The name paired with each set of arrays
// serves the error messages; the arrays are held by reference, so a pair must not outlive the
// call's arguments.
struct NamedArrays {
    const char* name;
    const RawCsrArrays& arrays;
};

// Takes the same kind of array from all three matrices, so one message covers them and does not
// say which is at fault. This raises RuntimeError, unlike the ValueError of the structural checks.
void require_one_dimensional(const py::array& a, const py::array& b, const py::array& c,
                             const char* message) {
    if (a.ndim() != 1 || b.ndim() != 1 || c.ndim() != 1) throw std::runtime_error(message);
}

// Row by row, the pointers first and then the row's column indices, so that the assembly
// afterwards reads only inside the arrays.
void check_rows(const NamedArrays& matrix, int rows, int cols) {
    const std::string name = matrix.name;
    const std::int32_t* indptr = matrix.arrays.indptr.data();
    const std::int32_t* indices = matrix.arrays.indices.data();
    const py::ssize_t data_size = matrix.arrays.data.size();
    const py::ssize_t indices_size = matrix.arrays.indices.size();
    // Reads indptr[0] to indptr[rows], so the caller must already have made sure that rows + 1
    // pointers exist.
    for (int i = 0; i < rows; ++i) {
        const std::int32_t a = indptr[i];
        const std::int32_t b = indptr[i + 1];
        // The end of one row is the start of the next, so passing every row makes the pointers
        // non-decreasing: 0, 2, 1 fails at row 1, which would span [2, 1). A first pointer above 0
        // is allowed. The end is held against both sizes because data and indices may differ in
        // length.
        if (a < 0 || b < a || b > data_size || b > indices_size) {
            throw py::value_error("invalid indptr values in " + name + "_indptr: row " +
                                  std::to_string(i) + " spans [" + std::to_string(a) + ", " +
                                  std::to_string(b) + "), but " + name + "_data holds " +
                                  std::to_string(data_size) + " values and " + name +
                                  "_indices " + std::to_string(indices_size));
        }
        // The conversion uses each column index as a position in its per-column counters, so one
        // outside [0, cols) would write outside them.
        for (std::int32_t k = a; k < b; ++k) {
            if (indices[k] < 0 || indices[k] >= cols) {
                throw py::value_error("invalid column index in " + name + "_indices: " +
                                      std::to_string(indices[k]) + " at position " +
                                      std::to_string(k) + " is outside [0, " +
                                      std::to_string(cols) + ")");
            }
        }
    }
}

}  // namespace

HamiltonianMatrices assemble_from_csr_arrays(const RawCsrArrays& H0, const RawCsrArrays& mux,
                                             const RawCsrArrays& muy, const py::array& psi0) {
    require_one_dimensional(H0.data, mux.data, muy.data, "Matrix data must be 1D arrays");
    require_one_dimensional(H0.indices, mux.indices, muy.indices,
                            "Matrix indices must be 1D arrays");
    require_one_dimensional(H0.indptr, mux.indptr, muy.indptr, "Matrix indptr must be 1D arrays");

    // An empty array would otherwise yield -1 rows below.
    if (H0.indptr.size() == 0) {
        throw py::value_error("H0_indptr is empty; it must hold N + 1 row pointers for N rows");
    }
    // N pointers plus one describe N rows: 4 pointers give 3 rows. A single pointer with an empty
    // psi0 gives N = 0, for which no row is checked.
    const Eigen::Index rows = H0.indptr.size() - 1;
    const Eigen::Index dim = first_dimension(psi0, "psi0");
    if (dim != rows) {
        throw py::value_error("H0_indptr describes " + std::to_string(rows) +
                              " rows, but psi0 has " + std::to_string(dim) +
                              " amplitudes; H0, mux and muy must be N x N with N = len(psi0)");
    }
    // Has to precede the narrowing to int, which could otherwise change the row count.
    if (rows > std::numeric_limits<int>::max()) {
        throw py::value_error("psi0 must hold fewer than 2**31 elements");
    }
    const int n = static_cast<int>(rows);
    const NamedArrays matrices[] = {{"H0", H0}, {"mux", mux}, {"muy", muy}};
    // H0 is left out because rows was derived from its own length. Longer pointer arrays pass, as
    // only the first rows + 1 elements are read.
    for (const NamedArrays& matrix : {matrices[1], matrices[2]}) {
        if (matrix.arrays.indptr.size() < rows + 1) {
            throw py::value_error(std::string(matrix.name) + "_indptr has " +
                                  std::to_string(matrix.arrays.indptr.size()) +
                                  " elements, but the " + std::to_string(rows) +
                                  " rows given by H0_indptr need at least " +
                                  std::to_string(rows + 1));
        }
    }
    // All three are checked before the first is built, so a fault in muy is raised without
    // converting H0 or mux.
    for (const NamedArrays& matrix : matrices) check_rows(matrix, n, n);

    const auto assemble = [n](const RawCsrArrays& M) {
        return csr_to_column_major(n, n, M.indptr.data(), M.indices.data(), M.data.data());
    };
    return {assemble(H0), assemble(mux), assemble(muy)};
}

}  // namespace excitation_trelvane
