// Sparse input: argument checks, validated conversion of SciPy CSR objects, and the
// precondition checks that keep every propagator inside its arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>

#include "propagation/propagation.hpp"

namespace py = pybind11;

namespace excitation_trelvane {

// NumPy arrays converted with forced (unsafe) casting into C-contiguous storage of one dtype.
template <typename T>
using ForcedArray = py::array_t<T, py::array::c_style | py::array::forcecast>;
using ComplexArray = ForcedArray<Complex>;
using IndexArray = ForcedArray<std::int32_t>;
using RealArray = ForcedArray<double>;

// The forced cast to int32 would wrap an index outside the 32-bit range, possibly into a valid
// one: an integer array of a wider type holding such a value raises ValueError with
// `message_prefix`, the value and the range. Other objects pass.
void check_index_range(py::handle values, const std::string& message_prefix);

// An index array as int32 with forced casting, range-checked first.
IndexArray convert_index_array(py::handle values, const std::string& message_prefix);

// The argument checks that precede a conversion, in the three forms the entries use.
void check_csr_arguments(py::handle H0, py::handle mux, py::handle muy, const py::array& psi0);
void check_csr_arguments(py::handle H0, const py::array& psi0);
void check_csr_arguments(py::handle H0);

// A scipy.sparse.csr_matrix becomes a compressed column-major matrix in three steps:
// read_csr_matrix, validate_csr_arrays (every structural property of the arrays), then
// csr_to_column_major once the entry's size checks have passed. Repeated positions stay
// separate entries, in input order.

// The arrays of a CSR matrix object as the conversion reads them, with its shape.
struct CsrArrays {
    ComplexArray data;
    IndexArray indices;
    IndexArray indptr;
    int rows;
    int cols;
};

// The conversion's steps up to its structure checks: the type test (TypeError), data, indices
// and indptr with forced casting (index values range-checked first), the shape as 32-bit ints.
CsrArrays read_csr_matrix(py::handle object);

// The conversion's structure checks, each fault raised as the conversion raises it and in the
// same order; the arrays pass only if the column-major copy stays inside them.
void validate_csr_arrays(const CsrArrays& arrays);

// A copy of arrays, and whether arrays equal a copy: same shape, same sizes, same bytes, and a
// one-dimensional indptr (copies are only made of validated arrays, whose indptr is).
CsrArraysCopy copy_csr_arrays(const CsrArrays& arrays);
bool same_csr_arrays(const CsrArraysCopy& copy, const CsrArrays& arrays);

// Column-major copy of CSR arrays already known to be consistent: rows ascend within each
// column; entries before indptr[0] belong to no row.
SparseMatrix csr_to_column_major(int rows, int cols, const std::int32_t* indptr,
                                 const std::int32_t* indices, const Complex* data);
SparseMatrix csr_to_column_major(const CsrArrays& arrays);
SparseMatrix csr_to_column_major(const CsrArraysCopy& arrays);

// The three matrices of H(t) = H0 -+ Ex mux -+ Ey muy, as the entries hand them on.
struct HamiltonianMatrices {
    SparseMatrix H0, mux, muy;
};

// H0, mux and muy of an entry that takes CSR objects, each read, validated and copied in that
// order, with no interpreter code between the validation and the copy: what is built later is
// what was validated. The copies let the entry check the sizes before it builds anything, so
// that no matrix of an impossible shape is converted.
std::array<CsrArraysCopy, 3> read_validated_csr_matrices(py::handle H0, py::handle mux,
                                                         py::handle muy);

// The matrices built from such copies, each copy released once its matrix is built.
HamiltonianMatrices to_column_major(std::array<CsrArraysCopy, 3> arrays);

// A scipy.sparse.csc_matrix as a compressed column-major matrix. Its arrays are validated before
// they are read (indptr of cols + 1 non-decreasing starts from 0 or more, indices and data at
// least indptr[-1] long, and with `require_rows_in_range` every row index in [0, rows)); each
// column's entries are then ordered by row. Repeated positions stay separate entries, which the
// products sum. The arrays are taken as complex128 and int32; one that already has its dtype
// must be writable (ValueError "array is not writeable").
SparseMatrix convert_csc_matrix(py::handle csc, const char* name, bool require_rows_in_range);

// SciPy converts the other sparse formats to CSC in native code that trusts their index arrays,
// so a matrix corrupted after construction could make it write outside them. This returns a copy
// of a SciPy sparse matrix whose structure SciPy has checked (ValueError naming the fault); any
// other object as it is. LIL and DOK matrices, which SciPy does not check, become CSR copies.
py::object checked_sparse_copy(py::handle matrix);

// Rows and columns of a matrix argument.
struct MatrixShape {
    Eigen::Index rows;
    Eigen::Index cols;
};
inline MatrixShape shape_of(const SparseMatrix& M) { return {M.rows(), M.cols()}; }
inline MatrixShape shape_of(const CsrArraysCopy& arrays) { return {arrays.rows, arrays.cols}; }
// The `shape` attribute of a SciPy sparse matrix object.
MatrixShape shape_of(py::handle matrix);

// The interrupt check the entries hand to the propagators: it runs pending signal handlers on
// the calling thread, which holds the interpreter lock, and throws the exception a handler
// raised (KeyboardInterrupt for Ctrl-C), so that the call raises it.
InterruptCheck python_signal_check();

// How a propagator reads its field arrays: one sample per step (L = len(Ex) steps), or three per
// step on the half-step grid ((L - 1) / 2 steps, samples 2s, 2s + 1, 2s + 2).
enum class FieldGrid { one_per_step, half_step };

// Raises ValueError unless H0, mux and muy are N x N for N = rows of H0. The entries run it on
// the shapes of the matrix objects before converting them, so that no impossible matrix is
// converted, and again, inside check_sparse_loop_preconditions, on what they converted.
void check_sparse_loop_shapes(const MatrixShape& H0, const MatrixShape& mux,
                              const MatrixShape& muy);

// Raises ValueError, before any work, when a sparse-loop propagation would leave its arrays: a
// matrix that is not N x N for N = rows of H0, a psi0 without N amplitudes, an Ey shorter than
// the samples the grid reads, a trajectory with stride < 1, or an Ex beyond 32-bit counts.
void check_sparse_loop_preconditions(const SparseMatrix& H0, const SparseMatrix& mux,
                                     const SparseMatrix& muy, Eigen::Index ex_length,
                                     Eigen::Index ey_length, Eigen::Index psi0_length,
                                     FieldGrid grid, bool return_traj, int stride);

// Raises ValueError unless mux and muy store their entries at exactly H0's positions in H0's
// order (matrices as convert_csc_matrix returns them), as the value-array propagators read them.
void check_shared_structure(const SparseMatrix& H0, const SparseMatrix& mux,
                            const SparseMatrix& muy);

// The three raw CSR arrays of one matrix as the raw-array entry receives them.
struct RawCsrArrays {
    const ComplexArray& data;
    const IndexArray& indices;
    const IndexArray& indptr;
};

// H0, mux and muy from their raw CSR arrays, N x N with N = len(H0_indptr) - 1 = len(psi0).
// Nine arrays that are not one-dimensional raise RuntimeError; then, before any matrix is built,
// every structural fault that would make the assembly read outside an array raises ValueError.
// Row pointers past row N and values past the last row pointer are ignored.
HamiltonianMatrices assemble_from_csr_arrays(const RawCsrArrays& H0, const RawCsrArrays& mux,
                                             const RawCsrArrays& muy, const py::array& psi0);

// Length of an argument array along its first axis, whose values are read as the first that
// many elements of its C-order storage (ValueError for a 0-d array, and for one that holds fewer
// elements than that, which a further axis of length 0 makes possible).
Eigen::Index first_dimension(const py::array& array, const char* name);

// Raise ValueError, before any product, when the product would leave its arrays: for -i H0 psi0
// H0 must be square with len(psi0) rows; for H0 x, len(x) must equal the columns of H0.
void check_minus_i_product_arguments(const MatrixShape& H0, Eigen::Index psi0_length);
void check_product_arguments(const MatrixShape& H0, Eigen::Index x_length);

// Raises ValueError, before any work, when a merged-pattern propagation would leave its arrays:
// a matrix that is not N x N for N = len(psi0), an Ey shorter than the 2 * steps + 1 samples
// read, a trajectory with stride < 1, or sizes beyond 32-bit counts.
void check_reference_preconditions(const MatrixShape& H0, const MatrixShape& mux,
                                   const MatrixShape& muy, Eigen::Index ex_length,
                                   Eigen::Index ey_length, Eigen::Index psi0_length,
                                   bool return_traj, int stride);

}  // namespace excitation_trelvane
