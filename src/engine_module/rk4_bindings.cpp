// Binding of the batched RK4 driver: checks the sizes, allocates the results, runs the engine
// without the interpreter lock and lets a monitor on the calling thread see signals and
// progress.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_module/bindings.hpp"
#include "engine_module/run_arguments.hpp"
#include "ensemble/ensemble.hpp"

namespace trelvanic::bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// The checks that depend on the controls are made here; those on threads, monitor and observables
// happen while the RecordedRun is built. Both come before the engine receives a pointer.
py::tuple propagate_rk4(const ensemble::PreparedHamiltonian& H, const CArray<Complex>& psi0,
                        const CArray<double>& controls, double dt,
                        const CArray<std::int64_t>& save_steps, const py::list& observables,
                        bool store_states, int threads, const py::object& monitor,
                        double norm_growth_limit) {
    const Index N = H.dimension();
    check_state(psi0, N);
    // The first axis must match the number of controls of H, since the engine gets a bare pointer
    // and would take its K blocks from it whatever the array holds.
    if (controls.ndim() != 3 || controls.shape(0) != H.controls()) {
        throw py::value_error("controls must have shape (K, Bf, L) with K = " +
                              std::to_string(H.controls()) + ", got " + shape_text(controls));
    }
    // With shape (2, 1, 5), two controls share one field member of five samples, which makes (5 -
    // 1) / 2 = 2 steps. An even count would leave the last step without its end sample.
    const Index L = controls.shape(2);
    if (L < 1 || L % 2 == 0) {
        throw py::value_error("the fields must hold an odd number of samples, got " +
                              std::to_string(L));
    }
    // The field batch is the middle axis here. A single state with fields for 8 members gives B =
    // 8, as does the reverse.
    const Index B = batch_size(psi0.shape(0), controls.shape(1));
    if (save_steps.ndim() != 1 || save_steps.size() < 1) {
        throw py::value_error("save_steps must be a non-empty one-dimensional array");
    }
    // Built before the run so that bad arguments and failed allocations surface before any step is
    // taken.
    RecordedRun recorded(N, B, save_steps.size(), observables, store_states, threads, monitor);
    const std::vector<Index> saves(save_steps.data(), save_steps.data() + save_steps.size());
    // The run is given raw pointers into psi0 and controls, so both arrays must stay alive and
    // unchanged in size until the call below returns.
    const ensemble::Rk4Run run{H,     psi0.data(), psi0.shape(0),     controls.data(),
                               controls.shape(1), L,  dt, saves, norm_growth_limit, threads};
    // The lambda borrows the run by reference, which holds as long as it is called before this
    // function returns and is not kept.
    recorded([&run](ensemble::SaveRecorder& recorder, const ensemble::Monitor& check_in) {
        ensemble::propagate_rk4(run, recorder, check_in);
    });
    // Read the arrays only after the run, since until then they hold unfinished results.
    return recorded.arrays();
}

}  // namespace

// The order of the named arguments must follow the parameters of the function above, because the
// binding pairs them by position.
void register_rk4(py::module_& m) {
    m.def("propagate_rk4", &propagate_rk4, R"doc(
Classic RK4 for a batch of B members on the half-step grid.

Integrates dpsi/dt = -i H(t) psi with H(t) = H0 + sum_k u_k(t) V_k. psi0: complex128 (Bs, N);
controls: float64 (K, Bf, L), the samples of u_k, L odd, steps = (L - 1) // 2, step s reads
samples 2s, 2s+1, 2s+2; B = max(Bs, Bf), each 1 or B. save_steps: int64 (T,), strictly
increasing within [0, steps]. observables: list of SparseOperator. monitor: None or a callable
given the steps done, called about every 0.1 s with the interpreter lock held. Stops with
FloatingPointError when a member's norm is not finite or exceeds 1 + norm_growth_limit times its
initial norm, or (a finite limit) keeps less than a fifth of its square within one step: RK4
damps inside its stability region, but a stable step keeps a quarter at least (smaller falls
are the caller's to judge). An infinite limit bounds nothing.

Returns (final_state (B, N), norms (B, T), expect: list of complex128 (B, T) <psi|O|psi>,
states (B, T, N) or None).
)doc",
          py::arg("hamiltonian"), py::arg("psi0"), py::arg("controls"), py::arg("dt"),
          py::arg("save_steps"), py::arg("observables"), py::arg("store_states"),
          py::arg("threads"), py::arg("monitor"), py::arg("norm_growth_limit"));
}

}  // namespace trelvanic::bindings
