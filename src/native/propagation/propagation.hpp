// Shared types of the propagation engine and the propagator entry points.
#pragma once

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "propagation/interruption.hpp"

namespace excitation_trelvane {

using Complex = std::complex<double>;
// N x N complex matrix, column-major compressed storage, 32-bit signed indices.
using SparseMatrix = Eigen::SparseMatrix<Complex, Eigen::ColMajor, int>;
using StateVector = Eigen::VectorXcd;
// Read-only view of a contiguous complex vector (psi0 is never copied on entry).
using StateView = Eigen::Ref<const StateVector>;
using FieldVector = Eigen::VectorXd;
// One row per saved instant, N columns, column-major.
using ResultMatrix = Eigen::MatrixXcd;

// Every propagator calls `interrupt` between steps, about every 0.1 s of stepping
// (interruption.hpp); whatever it throws ends the propagation.

// Reference RK4 on the merged pattern: H(t) = H0 - Ex(t) mux - Ey(t) muy, three field samples
// per step (half-step grid), trajectory row 0 = psi0.
ResultMatrix propagate_reference(const SparseMatrix& H0, const SparseMatrix& mux,
                                 const SparseMatrix& muy, const FieldVector& Ex,
                                 const FieldVector& Ey, const StateView& psi0, double dt,
                                 bool return_traj, int stride, bool renorm,
                                 const InterruptCheck& interrupt = {});

// The sparse-loop family takes N from the rows of H0, samples the trajectory without psi0 (row r
// is the state after r * stride + 1 steps) and renormalises whenever the squared norm is positive.

// H = H0 + Ex[s] mux + Ey[s] muy, assembled as a sparse sum once per step; one field sample per
// step (L = len(Ex) steps), ceil(L / stride) trajectory rows.
ResultMatrix propagate_sparse_loop(const SparseMatrix& H0, const SparseMatrix& mux,
                                   const SparseMatrix& muy, const FieldVector& Ex,
                                   const FieldVector& Ey, const StateView& psi0, double dt,
                                   bool return_traj, int stride, bool renorm,
                                   const InterruptCheck& interrupt = {});

// H = H0 - Ex[s] mux - Ey[s] muy as one value array over H0's structure, which mux and muy
// share; the grid and rows of propagate_sparse_loop; the step loop allocates nothing.
ResultMatrix propagate_sparse_loop_efficient(const SparseMatrix& H0, const SparseMatrix& mux,
                                             const SparseMatrix& muy, const FieldVector& Ex,
                                             const FieldVector& Ey, const StateView& psi0,
                                             double dt, bool return_traj, int stride, bool renorm,
                                             const InterruptCheck& interrupt = {});

// H = H0 - Ex mux - Ey muy over H0's shared structure, recomputed for each of the four stages
// on the half-step grid ((L - 1) / 2 steps); ceil(steps / stride) rows; serial throughout.
ResultMatrix propagate_bounds_checked(const SparseMatrix& H0, const SparseMatrix& mux,
                                      const SparseMatrix& muy, const FieldVector& Ex,
                                      const FieldVector& Ey, const StateView& psi0, double dt,
                                      bool return_traj, int stride, bool renorm,
                                      const InterruptCheck& interrupt = {});

// One matrix's CSR arrays as an entry received them (values as complex128, column indices and
// row pointers as int32) with its shape. Copied where they were validated, they identify the
// matrices a cache was built from.
struct CsrArraysCopy {
    int rows = 0;
    int cols = 0;
    std::vector<Complex> data;
    std::vector<std::int32_t> indices;
    std::vector<std::int32_t> indptr;
};

// The cached propagator's state: the merged pattern of three N x N matrices, their values
// expanded onto it, the CSR arrays they were converted from, and the buffers of the step loop.
// Fixed once built, apart from the buffers, which one propagation at a time borrows.
class PatternCache {
public:
    // Builds the cache for H0, mux and muy (N x N), converted from `arrays` in that order.
    PatternCache(const SparseMatrix& H0, const SparseMatrix& mux, const SparseMatrix& muy, int N,
                 std::array<CsrArraysCopy, 3> arrays);
    ~PatternCache();
    PatternCache(const PatternCache&) = delete;
    PatternCache& operator=(const PatternCache&) = delete;

    int dimension() const { return dimension_; }
    // The arrays matrix `index` (0 for H0, 1 for mux, 2 for muy) was converted from.
    const CsrArraysCopy& arrays(int index) const;

    // The reference contract for N = dimension() amplitudes on the cached pattern and values.
    ResultMatrix propagate(const FieldVector& Ex, const FieldVector& Ey, const StateView& psi0,
                           double dt, bool return_traj, int stride, bool renorm,
                           const InterruptCheck& interrupt) const;

private:
    struct Workspace;

    int dimension_;
    SparseMatrix pattern_;
    std::vector<Complex> h0_values_, mux_values_, muy_values_;
    std::array<CsrArraysCopy, 3> arrays_;
    // The step loop's buffers, kept between calls; null while a propagation has borrowed them.
    mutable std::unique_ptr<Workspace> spare_;
};

// The cache of the last completed build, shared with the propagations that use it; null before
// the first build and after a build that failed.
std::shared_ptr<const PatternCache> current_pattern_cache();

// Replaces the current cache by one built from these N x N matrices and the arrays they came
// from. The old cache is released first, so its storage is returned before the new one is
// taken (unless a propagation still uses it); a build that throws leaves no cache.
std::shared_ptr<const PatternCache> rebuild_pattern_cache(const SparseMatrix& H0,
                                                          const SparseMatrix& mux,
                                                          const SparseMatrix& muy, int N,
                                                          std::array<CsrArraysCopy, 3> arrays);

}  // namespace excitation_trelvane
