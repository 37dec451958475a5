// The allocation-minimised sparse-loop propagator: H(t) as one value array over H0's structure.
#include "propagation/kernels.hpp"
#include "propagation/sparse_loop_kernels.hpp"

namespace excitation_trelvane {

ResultMatrix propagate_sparse_loop_efficient(const SparseMatrix& H0, const SparseMatrix& mux,
                                             const SparseMatrix& muy, const FieldVector& Ex,
                                             const FieldVector& Ey, const StateView& psi0,
                                             double dt, bool return_traj, int stride, bool renorm) {
    const auto N = static_cast<int>(H0.rows());
    const auto nnz = static_cast<std::uint64_t>(H0.nonZeros());
    const auto L = static_cast<int>(Ex.size());
    ResultMatrix result(sampled_rows(L, return_traj, stride), N);

    // Every buffer exists before step 0; the loop below only overwrites them.
    StateVector psi = psi0;
    // The stage states psi + c k are formed inside the products, column by column.
    StateVector k1(N), k2(N), k3(N), k4(N);
    ValueArray Hv(nnz);

    const double h = dt * 0.5;
    const double w = dt * 0.16666666666666666;
    for (int s = 0; s < L; ++s) {
        // mux and muy share H0's structure, so their k-th values sit at H0's k-th position.
        update_hamiltonian_values(Hv.data(), H0.valuePtr(), mux.valuePtr(), muy.valuePtr(), nnz, N,
                                  Ex[s], Ey[s]);

        apply_on_structure(H0, Hv.data(), psi, nullptr, 0.0, k1);
        apply_on_structure(H0, Hv.data(), psi, &k1, h, k2);
        apply_on_structure(H0, Hv.data(), psi, &k2, h, k3);
        apply_on_structure(H0, Hv.data(), psi, &k3, dt, k4);

        advance_state(psi, k1, k2, k3, k4, w);
        if (renorm) normalise_if_positive(psi);
        if (return_traj && s % stride == 0) result.row(s / stride) = psi.transpose();
    }
    if (!return_traj) result.row(0) = psi.transpose();
    return result;
}

}  // namespace excitation_trelvane
