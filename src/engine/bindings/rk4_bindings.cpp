// Binding of the batched RK4 driver: checks the sizes, allocates the results, runs the engine
// without the interpreter lock and lets a monitor on the calling thread see signals and
// progress.
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/run_arguments.hpp"
#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/thread_policy.hpp"
#include "core/types.hpp"
#include "rk4/rk4.hpp"
#include "saves/save_recorder.hpp"

namespace trelvanic::bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// Checks in an order where each step relies on the one before, then runs the engine through
// RecordedRun. Unlike the adaptive binding it has no spline to build: the engine reads the control
// samples as they are.
RunRecord propagate_rk4(const ensemble::PreparedHamiltonian& H, const CArray<Complex>& psi0,
                        const CArray<double>& controls, double dt,
                        const CArray<std::int64_t>& save_steps, const py::object& observables,
                        bool store_states, const std::optional<int>& threads,
                        const py::object& monitor, double norm_bound) {
    const Index N = H.dimension();
    check_state(psi0, N);
    // Has to come before batch_size: the check establishes that controls has three dimensions, so
    // that reading shape(1) on the next line is valid.
    const Index L = check_rk4_controls(controls, H);
    const Index B = batch_size(psi0.shape(0), controls.shape(1));
    // At least one save step is required, whereas the adaptive binding accepts an empty
    // save_times.
    if (save_steps.ndim() != 1 || save_steps.size() < 1) {
        throw py::value_error("save_steps must be a non-empty one-dimensional array");
    }
    const int team = thread_count(threads, ensemble::Scheme::rk4, B, H);
    RecordedRun recorded(N, B, save_steps.size(), observables, store_states, team, monitor);
    // Converts the int64 entries to the engine's Index type and keeps them in this frame for the
    // length of the run.
    const std::vector<Index> saves(save_steps.data(), save_steps.data() + save_steps.size());
    // Filled by position, so the order must follow Rk4Run's fields. The state and control pointers
    // lead into the argument arrays, which stay alive until this function returns.
    const ensemble::Rk4Run run{H,     psi0.data(), psi0.shape(0), controls.data(),
                               controls.shape(1), L,  dt,    saves,
                               norm_bound,        team};
    // The run finishes inside the inner call, with the lock released; record() then combines its
    // counts with the filled arrays once the lock is back.
    return recorded.record(
        recorded([&run](ensemble::SaveRecorder& recorder, const ensemble::Monitor& check_in) {
            return ensemble::propagate_rk4(run, recorder, check_in);
        }));
}

}  // namespace

void register_rk4(py::module_& m) {
    // Python callers name the third argument fields, while the C++ parameter is called controls;
    // the shape errors use both words. dt and save_steps have no default and must be given by
    // keyword.
    m.def("propagate_rk4", &propagate_rk4, R"doc(
Classic RK4 for a batch of B members on the half-step grid.

Integrates dpsi/dt = -i H(t) psi with H(t) = H0 + sum_k u_k(t) V_k. psi0: complex128 (Bs, N);
fields: float64 (K, Bf, L), the samples of u_k, L odd, steps = (L - 1) // 2, step s reads
samples 2s, 2s+1, 2s+2; B = max(Bs, Bf), each 1 or B. save_steps: int64 (T,), strictly
increasing within [0, steps]. observables: a list of SparseOperator. threads: None for the
engine's choice (never slower than one thread), or a count >= 1; the results are bitwise the
same for every count. monitor: None or a callable given the steps done, called about every
0.1 s with the interpreter lock held. Raises NormOutOfBounds (time: the step count times dt)
when a member's norm is not finite or exceeds 1 + norm_bound times its initial norm, or (a
finite bound) keeps less than a fifth of its square within one step: RK4 damps inside its
stability region, but a stable step keeps a quarter at least (smaller falls are the caller's
to judge). An infinite bound bounds nothing.

Returns a RunRecord.
)doc",
          py::arg("hamiltonian"), py::arg("psi0"), py::arg("fields"), py::kw_only(),
          py::arg("dt"), py::arg("save_steps"), py::arg("observables") = py::tuple(),
          py::arg("store_states") = false, py::arg("threads") = py::none(),
          py::arg("monitor") = py::none(),
          py::arg("norm_bound") = std::numeric_limits<double>::infinity());
}

}  // namespace trelvanic::bindings
