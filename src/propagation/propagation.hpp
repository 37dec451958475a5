// Shared types of the propagation engine and the propagator entry points.
#pragma once

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <complex>
#include <cstdint>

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

// Reference RK4 on the merged pattern: H(t) = H0 - Ex(t) mux - Ey(t) muy, three field samples
// per step (half-step grid), trajectory row 0 = psi0.
ResultMatrix propagate_reference(const SparseMatrix& H0, const SparseMatrix& mux,
                                 const SparseMatrix& muy, const FieldVector& Ex,
                                 const FieldVector& Ey, const StateView& psi0, double dt,
                                 bool return_traj, int stride, bool renorm);

// The sparse-loop family takes N from the rows of H0, samples the trajectory without psi0 (row r
// is the state after r * stride + 1 steps) and renormalises whenever the squared norm is positive.

// H = H0 + Ex[s] mux + Ey[s] muy, assembled as a sparse sum once per step; one field sample per
// step (L = len(Ex) steps), ceil(L / stride) trajectory rows.
ResultMatrix propagate_sparse_loop(const SparseMatrix& H0, const SparseMatrix& mux,
                                   const SparseMatrix& muy, const FieldVector& Ex,
                                   const FieldVector& Ey, const StateView& psi0, double dt,
                                   bool return_traj, int stride, bool renorm);

// H = H0 - Ex[s] mux - Ey[s] muy as one value array over H0's structure, which mux and muy
// share; the grid and rows of propagate_sparse_loop; the step loop allocates nothing.
ResultMatrix propagate_sparse_loop_efficient(const SparseMatrix& H0, const SparseMatrix& mux,
                                             const SparseMatrix& muy, const FieldVector& Ex,
                                             const FieldVector& Ey, const StateView& psi0,
                                             double dt, bool return_traj, int stride, bool renorm);

// H = H0 - Ex mux - Ey muy over H0's shared structure, recomputed for each of the four stages
// on the half-step grid ((L - 1) / 2 steps); ceil(steps / stride) rows; serial throughout.
ResultMatrix propagate_bounds_checked(const SparseMatrix& H0, const SparseMatrix& mux,
                                      const SparseMatrix& muy, const FieldVector& Ex,
                                      const FieldVector& Ey, const StateView& psi0, double dt,
                                      bool return_traj, int stride, bool renorm);

// The reference contract with the merged pattern and the expanded values kept in a
// process-wide cache. A call reuses them only when N and all three matrices (structure and
// values) equal those of the call that built them; any difference rebuilds the cache.
ResultMatrix propagate_cached(const SparseMatrix& H0, const SparseMatrix& mux,
                              const SparseMatrix& muy, const FieldVector& Ex, const FieldVector& Ey,
                              const StateView& psi0, double dt, bool return_traj, int stride,
                              bool renorm);

}  // namespace excitation_trelvane
