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

// The reference contract with the merged pattern and the expanded values kept in a
// process-wide cache. A call reuses them only when N and all three matrices (structure and
// values) equal those of the call that built them; any difference rebuilds the cache.
ResultMatrix propagate_cached(const SparseMatrix& H0, const SparseMatrix& mux,
                              const SparseMatrix& muy, const FieldVector& Ex, const FieldVector& Ey,
                              const StateView& psi0, double dt, bool return_traj, int stride,
                              bool renorm);

}  // namespace excitation_trelvane
