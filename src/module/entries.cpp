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

int get_omp_max_threads() { return omp_get_max_threads(); }

}  // namespace excitation_trelvane
