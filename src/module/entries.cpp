#include "module/entries.hpp"

#include <omp.h>

namespace excitation_trelvane {

ResultMatrix trelvane_eigen(const py::object& H0, const py::object& mux, const py::object& muy,
                            const RealArray& Ex, const RealArray& Ey, const ComplexArray& psi0,
                            double dt, bool return_traj, int stride, bool renorm) {
    check_csr_arguments(H0, mux, muy, psi0);
    const SparseMatrix h0 = convert_csr_matrix(H0);
    const SparseMatrix mx = convert_csr_matrix(mux);
    const SparseMatrix my = convert_csr_matrix(muy);
    const Eigen::Index ex_length = first_dimension(Ex, "Ex");
    const Eigen::Index ey_length = first_dimension(Ey, "Ey");
    check_reference_preconditions(h0, mx, my, ex_length, ey_length, psi0.shape(0), return_traj,
                                  stride);
    const FieldVector ex = Eigen::Map<const FieldVector>(Ex.data(), ex_length);
    const FieldVector ey = Eigen::Map<const FieldVector>(Ey.data(), ey_length);
    const Eigen::Map<const StateVector> psi(psi0.data(), psi0.shape(0));
    return propagate_reference(h0, mx, my, ex, ey, psi, dt, return_traj, stride, renorm);
}

namespace {

struct ConvertedMatrices {
    SparseMatrix H0, mux, muy;
};

// Row indices outside [0, N) are rejected where the propagator uses them unchecked; the
// value-array propagators skip such entries themselves but need mux and muy on H0's structure.
ConvertedMatrices convert_sparse_loop_matrices(const CscArgument& H0, const CscArgument& mux,
                                               const CscArgument& muy, bool value_array_form) {
    const bool rows_in_range = !value_array_form;
    return {convert_csc_matrix(H0.matrix, "H0", rows_in_range),
            convert_csc_matrix(mux.matrix, "mux", rows_in_range),
            convert_csc_matrix(muy.matrix, "muy", rows_in_range)};
}

}  // namespace

ResultMatrix trelvane_blas_optimized(const CscArgument& H0, const CscArgument& mux,
                                     const CscArgument& muy, const FieldVector& Ex,
                                     const FieldVector& Ey, const StateView& psi0, double dt,
                                     bool return_traj, int stride, bool renorm) {
    const ConvertedMatrices m = convert_sparse_loop_matrices(H0, mux, muy, false);
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::one_per_step, return_traj, stride);
    return propagate_sparse_loop(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj, stride, renorm);
}

ResultMatrix trelvane_blas_optimized_efficient(const CscArgument& H0, const CscArgument& mux,
                                               const CscArgument& muy, const FieldVector& Ex,
                                               const FieldVector& Ey, const StateView& psi0,
                                               double dt, bool return_traj, int stride,
                                               bool renorm) {
    const ConvertedMatrices m = convert_sparse_loop_matrices(H0, mux, muy, true);
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::one_per_step, return_traj, stride);
    check_shared_structure(m.H0, m.mux, m.muy);
    return propagate_sparse_loop_efficient(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj,
                                           stride, renorm);
}

ResultMatrix trelvane_blas_optimized_safe(const CscArgument& H0, const CscArgument& mux,
                                          const CscArgument& muy, const FieldVector& Ex,
                                          const FieldVector& Ey, const StateView& psi0, double dt,
                                          bool return_traj, int stride, bool renorm) {
    const ConvertedMatrices m = convert_sparse_loop_matrices(H0, mux, muy, true);
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::half_step, return_traj, stride);
    check_shared_structure(m.H0, m.mux, m.muy);
    return propagate_bounds_checked(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj, stride,
                                    renorm);
}

int get_omp_max_threads() { return omp_get_max_threads(); }

}  // namespace excitation_trelvane
