// Checks that keep the propagators inside their arrays; messages name what is wrong.
#include <limits>
#include <string>
#include <utility>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

// Compares the sizes of matrices, fields and state with what a propagation will read, and raises
// ValueError quoting the offending numbers at the first mismatch. The sparse-loop and reference
// checks share the field-length and stride helpers but take N from different places: the former
// from the rows of H0, the latter from the length of psi0. Shapes are settled before fields, and
// fields before stride, so a call with several faults reports the earliest in that order.
constexpr Eigen::Index kMaxCount = std::numeric_limits<int>::max();

std::string shape_text(const MatrixShape& M) {
    return "(" + std::to_string(M.rows) + ", " + std::to_string(M.cols) + ")";
}

// Ey must hold every sample the grid reads for the steps that Ex sets.
void check_field_lengths(FieldGrid grid, Eigen::Index ex_length, Eigen::Index ey_length) {
    // Ex alone sets the step count here, so a longer Ey passes and its extra samples do not
    // matter.
    if (grid == FieldGrid::one_per_step) {
        if (ey_length < ex_length) {
            throw py::value_error("Ey has " + std::to_string(ey_length) + " samples, but the " +
                                  std::to_string(ex_length) +
                                  " steps set by Ex read one each; Ey must be at least as long "
                                  "as Ex");
        }
        return;
    }
    // Integer division drops an unpaired last sample: an Ex of 5 or of 6 samples gives 2 steps,
    // and both need 5 samples of Ey. An empty Ex gives -1 / 2, which truncates to 0 steps.
    const Eigen::Index steps = (ex_length - 1) / 2;
    // With no steps nothing is read, so an empty Ey must pass; the plain formula would demand one
    // sample.
    const Eigen::Index needed = steps > 0 ? 2 * steps + 1 : 0;
    if (ey_length < needed) {
        throw py::value_error("Ey has " + std::to_string(ey_length) + " samples, but the " +
                              std::to_string(steps) + " steps set by Ex read " +
                              std::to_string(needed) + "; Ey must hold at least 2 * steps + 1");
    }
}

void check_stride(bool return_traj, int stride) {
    // Without a trajectory the stride is not tested, so a stride of 0 or less is accepted there.
    if (return_traj && stride < 1) {
        throw py::value_error("stride must be at least 1 when return_traj is set (got " +
                              std::to_string(stride) + ")");
    }
}

}  // namespace

Eigen::Index first_dimension(const py::array& array, const char* name) {
    // Must come first, because a 0-d array has no axis 0 for shape(0) below to look up.
    if (array.ndim() < 1) {
        throw py::value_error(std::string(name) + " must be an array, not a scalar");
    }
    // A shape of (3, 0) holds 0 values and is refused, while (3, 2) holds 6 and passes with length
    // 3.
    if (array.size() < array.shape(0)) {
        throw py::value_error(std::string(name) + " holds " + std::to_string(array.size()) +
                              " values, fewer than its first dimension of " +
                              std::to_string(array.shape(0)) + "; pass a one-dimensional array");
    }
    return array.shape(0);
}

void check_reference_preconditions(const MatrixShape& H0, const MatrixShape& mux,
                                   const MatrixShape& muy, Eigen::Index ex_length,
                                   Eigen::Index ey_length, Eigen::Index psi0_length,
                                   bool return_traj, int stride) {
    // Both limits let 2**31 - 1 through. Ey needs no limit of its own, since only its first
    // samples, at most as many as Ex has, are required.
    if (psi0_length > kMaxCount || ex_length > kMaxCount) {
        throw py::value_error("psi0 and Ex must hold fewer than 2**31 elements");
    }
    const std::pair<const char*, const MatrixShape*> matrices[] = {
        {"H0", &H0}, {"mux", &mux}, {"muy", &muy}};
    // The array order decides which matrix is named when several are wrong: H0, then mux, then
    // muy.
    for (const auto& [name, M] : matrices) {
        if (M->rows != psi0_length || M->cols != psi0_length) {
            throw py::value_error(std::string(name) + " has shape " + shape_text(*M) +
                                  ", but psi0 has " + std::to_string(psi0_length) +
                                  " amplitudes; H0, mux and muy must be N x N with N = len(psi0)");
        }
    }
    check_field_lengths(FieldGrid::half_step, ex_length, ey_length);
    check_stride(return_traj, stride);
}

void check_sparse_loop_shapes(const MatrixShape& H0, const MatrixShape& mux,
                              const MatrixShape& muy) {
    // N comes from H0 itself, so H0 can fail only on its columns: a 3 x 4 H0 is reported as not
    // square before mux and muy are looked at.
    const Eigen::Index N = H0.rows;
    const std::pair<const char*, const MatrixShape*> matrices[] = {
        {"H0", &H0}, {"mux", &mux}, {"muy", &muy}};
    for (const auto& [name, M] : matrices) {
        if (M->rows != N || M->cols != N) {
            throw py::value_error(std::string(name) + " has shape " + shape_text(*M) +
                                  ", but H0 has " + std::to_string(N) +
                                  " rows; H0, mux and muy must be N x N with N = rows of H0");
        }
    }
}

void check_sparse_loop_preconditions(const SparseMatrix& H0, const SparseMatrix& mux,
                                     const SparseMatrix& muy, Eigen::Index ex_length,
                                     Eigen::Index ey_length, Eigen::Index psi0_length,
                                     FieldGrid grid, bool return_traj, int stride) {
    // Runs first so that N below is the common size of all three matrices, and a psi0 mismatch is
    // then a fault of psi0 alone.
    check_sparse_loop_shapes(shape_of(H0), shape_of(mux), shape_of(muy));
    const Eigen::Index N = H0.rows();
    if (psi0_length != N) {
        throw py::value_error("psi0 has " + std::to_string(psi0_length) +
                              " amplitudes, but H0 is " + shape_text(shape_of(H0)) +
                              "; psi0 must have N = " + std::to_string(N) + " amplitudes");
    }
    if (ex_length > kMaxCount) {
        throw py::value_error("Ex must hold fewer than 2**31 samples");
    }
    check_field_lengths(grid, ex_length, ey_length);
    check_stride(return_traj, stride);
}

}  // namespace excitation_trelvane
