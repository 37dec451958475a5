// The allocation-minimised sparse-loop propagator: H(t) as one value array over H0's structure.
#include "propagation/kernels.hpp"
#include "propagation/step_tail.hpp"

namespace excitation_trelvane {

ResultMatrix propagate_sparse_loop_efficient(const SparseMatrix& H0, const SparseMatrix& mux,
                                             const SparseMatrix& muy, const FieldVector& Ex,
                                             const FieldVector& Ey, const StateView& psi0,
                                             double dt, bool return_traj, int stride, bool renorm,
                                             const InterruptCheck& interrupt) {
    const auto N = static_cast<int>(H0.rows());
    const auto nnz = static_cast<std::uint64_t>(H0.nonZeros());
    const auto L = static_cast<int>(Ex.size());
    SparseLoopSteps steps(L, N, dt, return_traj, stride, renorm, interrupt);

    // Every buffer exists before step 0; the loop below only overwrites them.
    StateVector psi = psi0;
    // The stage states psi + c k are formed inside the products, column by column.
    StateVector k1(N), k2(N), k3(N), k4(N);
    ValueArray Hv(nnz);

    const double h = dt * 0.5;
    for (int s = 0; s < L; ++s) {
        // mux and muy share H0's structure, so their k-th values sit at H0's k-th position.
        update_hamiltonian_values(Hv.data(), H0.valuePtr(), mux.valuePtr(), muy.valuePtr(), nnz, N,
                                  Ex[s], Ey[s]);

        apply_on_structure(H0, Hv.data(), psi, nullptr, 0.0, k1);
        apply_on_structure(H0, Hv.data(), psi, &k1, h, k2);
        apply_on_structure(H0, Hv.data(), psi, &k2, h, k3);
        apply_on_structure(H0, Hv.data(), psi, &k3, dt, k4);

        steps.finish_step(s, psi, k1, k2, k3, k4);
    }
    return steps.finish(psi);
}

}  // namespace excitation_trelvane
