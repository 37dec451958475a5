// The bounds-checked sparse-loop propagator: half-step field grid, H(t) recomputed for each of
// the four stages as one value array over H0's structure, every loop serial.
#include "propagation/kernels.hpp"
#include "propagation/hamiltonian_value.hpp"
#include "propagation/step_tail.hpp"

namespace excitation_trelvane {

namespace {

// Hv = H0v - ex muxv - ey muyv; real factors scale both parts alike, so the pass runs over the
// 2 * nnz doubles of the arrays.
void update_values_serially(ValueArray& Hv, const Complex* h0_values, const Complex* mux_values,
                            const Complex* muy_values, double ex, double ey) {
    double* out = reinterpret_cast<double*>(Hv.data());
    const double* h = reinterpret_cast<const double*>(h0_values);
    const double* mx = reinterpret_cast<const double*>(mux_values);
    const double* my = reinterpret_cast<const double*>(muy_values);
    const std::size_t n = 2 * Hv.size();
    for (std::size_t j = 0; j < n; ++j) out[j] = hamiltonian_value(h[j], mx[j], my[j], ex, ey);
}

}  // namespace

ResultMatrix propagate_bounds_checked(const SparseMatrix& H0, const SparseMatrix& mux,
                                      const SparseMatrix& muy, const FieldVector& Ex,
                                      const FieldVector& Ey, const StateView& psi0, double dt,
                                      bool return_traj, int stride, bool renorm,
                                      const InterruptCheck& interrupt) {
    const auto N = static_cast<int>(H0.rows());
    const auto step_count = static_cast<int>((Ex.size() - 1) / 2);
    SparseLoopSteps steps(step_count, N, dt, return_traj, stride, renorm, interrupt);

    const Complex* h0_values = H0.valuePtr();
    const Complex* mux_values = mux.valuePtr();
    const Complex* muy_values = muy.valuePtr();
    StateVector psi = psi0;
    // The stage states psi + c k are formed inside the products, column by column.
    StateVector k1(N), k2(N), k3(N), k4(N);
    ValueArray Hv(static_cast<std::size_t>(H0.nonZeros()));
    const FieldTriples ex_triples = make_field_triples(Ex);
    const FieldTriples ey_triples = make_field_triples(Ey);

    const double h = dt * 0.5;
    for (int s = 0; s < step_count; ++s) {
        const auto& ex = ex_triples[static_cast<std::size_t>(s)];
        const auto& ey = ey_triples[static_cast<std::size_t>(s)];

        update_values_serially(Hv, h0_values, mux_values, muy_values, ex[0], ey[0]);
        apply_on_structure(H0, Hv.data(), psi, nullptr, 0.0, k1);
        update_values_serially(Hv, h0_values, mux_values, muy_values, ex[1], ey[1]);
        apply_on_structure(H0, Hv.data(), psi, &k1, h, k2);
        // Recomputed from the same midpoint samples: stage 3 sees the H of stage 2.
        update_values_serially(Hv, h0_values, mux_values, muy_values, ex[1], ey[1]);
        apply_on_structure(H0, Hv.data(), psi, &k2, h, k3);
        update_values_serially(Hv, h0_values, mux_values, muy_values, ex[2], ey[2]);
        apply_on_structure(H0, Hv.data(), psi, &k3, dt, k4);

        steps.finish_step(s, psi, k1, k2, k3, k4);
    }
    return steps.finish(psi);
}

}  // namespace excitation_trelvane
