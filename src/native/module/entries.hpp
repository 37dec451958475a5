// The functions behind the Python entry points: each converts and checks its arguments through
// the input subsystem and hands them to a propagator.
#pragma once

#include <cstdint>

#include "input/input.hpp"
#include "module/csc_argument.hpp"
#include "module/index_argument.hpp"

namespace excitation_trelvane {

// Timing counters exposed to Python as a read-only record; no entry point fills one.
struct PerformanceMetrics {
    double matrix_update_time = 0.0;
    double rk4_step_time = 0.0;
    std::uint64_t matrix_updates = 0;
    std::uint64_t rk4_steps = 0;
};

ResultMatrix trelvane_eigen_direct_csr(
    const ComplexArray& H0_data, const IndexArgument& H0_indices, const IndexArgument& H0_indptr,
    const ComplexArray& mux_data, const IndexArgument& mux_indices, const IndexArgument& mux_indptr,
    const ComplexArray& muy_data, const IndexArgument& muy_indices, const IndexArgument& muy_indptr,
    const RealArray& Ex, const RealArray& Ey, const ComplexArray& psi0, double dt, bool return_traj,
    int stride, bool renorm);

ResultMatrix trelvane_eigen(const py::object& H0, const py::object& mux, const py::object& muy,
                            const RealArray& Ex, const RealArray& Ey, const ComplexArray& psi0,
                            double dt, bool return_traj, int stride, bool renorm);

// The sparse-loop entries: matrices in any form scipy.sparse.csc_matrix accepts, validated and
// converted before the propagator runs.
ResultMatrix trelvane_blas_optimized(const CscArgument& H0, const CscArgument& mux,
                                     const CscArgument& muy, const FieldVector& Ex,
                                     const FieldVector& Ey, const StateView& psi0, double dt,
                                     bool return_traj, int stride, bool renorm);
ResultMatrix trelvane_blas_optimized_efficient(const CscArgument& H0, const CscArgument& mux,
                                               const CscArgument& muy, const FieldVector& Ex,
                                               const FieldVector& Ey, const StateView& psi0,
                                               double dt, bool return_traj, int stride,
                                               bool renorm);
ResultMatrix trelvane_blas_optimized_safe(const CscArgument& H0, const CscArgument& mux,
                                          const CscArgument& muy, const FieldVector& Ex,
                                          const FieldVector& Ey, const StateView& psi0, double dt,
                                          bool return_traj, int stride, bool renorm);

ResultMatrix trelvane_eigen_cached(const py::object& H0, const py::object& mux,
                                   const py::object& muy, const RealArray& Ex, const RealArray& Ey,
                                   const ComplexArray& psi0, double dt, bool return_traj,
                                   int stride, bool renorm);

int get_omp_max_threads();

}  // namespace excitation_trelvane
