// Checks that keep the sparse-loop propagators inside their arrays; messages name what is wrong.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

std::string shape_text(const SparseMatrix& M) {
    return "(" + std::to_string(M.rows()) + ", " + std::to_string(M.cols()) + ")";
}

// Structure means the outer pointers and inner indices, never the values, so an explicitly stored
// zero counts as an entry. Callers must have established equal shapes, because a's outer size also
// sets how far b's pointers are read.
bool same_structure(const SparseMatrix& a, const SparseMatrix& b) {
    const Eigen::Index nnz = a.nonZeros();
    return nnz == b.nonZeros() &&
           std::equal(a.outerIndexPtr(), a.outerIndexPtr() + a.outerSize() + 1,
                      b.outerIndexPtr()) &&
           std::equal(a.innerIndexPtr(), a.innerIndexPtr() + nnz, b.innerIndexPtr());
}

}  // namespace

// Throws a ValueError at the first failed check. The order is matrix shapes, psi0, field lengths,
// then stride, so later checks can rely on H0 being square.
void check_sparse_loop_preconditions(const SparseMatrix& H0, const SparseMatrix& mux,
                                     const SparseMatrix& muy, Eigen::Index ex_length,
                                     Eigen::Index ey_length, Eigen::Index psi0_length,
                                     FieldGrid grid, bool return_traj, int stride) {
    const Eigen::Index N = H0.rows();
    const std::pair<const char*, const SparseMatrix*> matrices[] = {
        {"H0", &H0}, {"mux", &mux}, {"muy", &muy}};
    // H0 is in the list too: its row count matches N trivially, but the column test catches a
    // non-square H0. A 3 x 4 H0 gives N = 3 and fails on its 4 columns.
    for (const auto& [name, M] : matrices) {
        if (M->rows() != N || M->cols() != N) {
            throw py::value_error(std::string(name) + " has shape " + shape_text(*M) +
                                  ", but H0 has " + std::to_string(N) +
                                  " rows; H0, mux and muy must be N x N with N = rows of H0");
        }
    }
    if (psi0_length != N) {
        throw py::value_error("psi0 has " + std::to_string(psi0_length) +
                              " amplitudes, but H0 is " + shape_text(H0) +
                              "; psi0 must have N = " + std::to_string(N) + " amplitudes");
    }
    // Step counts are held in an int, so the length has to fit one: 2147483647 samples pass,
    // 2147483648 do not.
    if (ex_length > std::numeric_limits<int>::max()) {
        throw py::value_error("Ex must hold fewer than 2**31 samples");
    }
    if (grid == FieldGrid::one_per_step) {
        // Only a shorter Ey is refused. With 100 samples in Ex, an Ey of 120 passes and one of 99
        // fails.
        if (ey_length < ex_length) {
            throw py::value_error("Ey has " + std::to_string(ey_length) + " samples, but the " +
                                  std::to_string(ex_length) +
                                  " steps set by Ex read one each; Ey must be at least as long "
                                  "as Ex");
        }
    } else {
        // Each step spans two sample intervals, and a leftover sample adds no step: 6 samples give
        // (6 - 1) / 2 = 2 steps. An empty Ex gives -1 / 2, which truncates to 0.
        const Eigen::Index steps = (ex_length - 1) / 2;
        // Neighbouring steps share their boundary sample, so 2 steps need 5 samples, not 6. Zero
        // steps need none; without that case an empty Ey would be refused although no step reads
        // it.
        const Eigen::Index needed = steps > 0 ? 2 * steps + 1 : 0;
        if (ey_length < needed) {
            throw py::value_error("Ey has " + std::to_string(ey_length) + " samples, but the " +
                                  std::to_string(steps) + " steps set by Ex read " +
                                  std::to_string(needed) + "; Ey must hold at least 2 * steps + 1");
        }
    }
    // Without a trajectory the stride is not tested, so zero or a negative value passes.
    if (return_traj && stride < 1) {
        throw py::value_error("stride must be at least 1 when return_traj is set (got " +
                              std::to_string(stride) + ")");
    }
}

// Meant to run after check_sparse_loop_preconditions, which establishes the equal shapes that
// same_structure takes for granted.
void check_shared_structure(const SparseMatrix& H0, const SparseMatrix& mux,
                            const SparseMatrix& muy) {
    const std::pair<const char*, const SparseMatrix*> couplings[] = {{"mux", &mux}, {"muy", &muy}};
    for (const auto& [name, M] : couplings) {
        if (!same_structure(H0, *M)) {
            throw py::value_error(
                std::string(name) +
                " does not store its entries at the positions H0 stores; this propagator reads "
                "mux and muy value by value on H0's structure. Put H0, mux and muy on one common "
                "pattern, e.g. build all three from the same indices and indptr, storing explicit "
                "zeros where a matrix has no entry");
        }
    }
}

}  // namespace excitation_trelvane
