// The sparse-loop propagator: a sparse sum for H every step and a plain column scatter.
#include "propagation/step_tail.hpp"

namespace excitation_trelvane {

namespace {

// k = -i H x with -i applied to every entry's product, accumulated in a fresh buffer. H is
// compressed (a sparse sum always is) and its row indices lie in [0, rows).
void apply_sparse_sum(const SparseMatrix& H, const StateVector& x, StateVector& k) {
    StateVector y = StateVector::Zero(H.rows());
    double* yd = reinterpret_cast<double*>(y.data());
    const double* xd = reinterpret_cast<const double*>(x.data());
    const double* v = reinterpret_cast<const double*>(H.valuePtr());
    const int* outer = H.outerIndexPtr();
    const int* inner = H.innerIndexPtr();
    for (Eigen::Index c = 0; c < H.outerSize(); ++c) {
        const double p = xd[2 * c];
        const double q = xd[2 * c + 1];
        for (Eigen::Index e = outer[c]; e < outer[c + 1]; ++e) {
            const Eigen::Index r = inner[e];
            const double a = v[2 * e];
            const double b = v[2 * e + 1];
            // -i (a + ib)(p + iq) = (aq + bp) + i(bq - ap)
            yd[2 * r] += a * q + b * p;
            yd[2 * r + 1] += b * q - a * p;
        }
    }
    k = y;
}

}  // namespace

ResultMatrix propagate_sparse_loop(const SparseMatrix& H0, const SparseMatrix& mux,
                                   const SparseMatrix& muy, const FieldVector& Ex,
                                   const FieldVector& Ey, const StateView& psi0, double dt,
                                   bool return_traj, int stride, bool renorm,
                                   const InterruptCheck& interrupt) {
    const auto N = static_cast<int>(H0.rows());
    const auto L = static_cast<int>(Ex.size());
    SparseLoopSteps steps(L, N, dt, return_traj, stride, renorm, interrupt);

    StateVector psi = psi0;
    StateVector stage_state(N), k1(N), k2(N), k3(N), k4(N);
    SparseMatrix H(N, N);

    const double h = dt * 0.5;
    for (int s = 0; s < L; ++s) {
        // The union of the three structures, nothing pruned: a stored zero stays stored.
        H = H0 + Ex[s] * mux + Ey[s] * muy;

        apply_sparse_sum(H, psi, k1);
        stage_state = psi + h * k1;
        apply_sparse_sum(H, stage_state, k2);
        stage_state = psi + h * k2;
        apply_sparse_sum(H, stage_state, k3);
        stage_state = psi + dt * k3;
        apply_sparse_sum(H, stage_state, k4);

        steps.finish_step(s, psi, k1, k2, k3, k4);
    }
    return steps.finish(psi);
}

}  // namespace excitation_trelvane
