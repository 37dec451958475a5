// Binding of the adaptive DOP853 driver: checks the sizes, allocates the results, runs the
// engine without the interpreter lock and lets a monitor on the calling thread see signals and
// progress.
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "engine_module/bindings.hpp"
#include "engine_module/run_arguments.hpp"
#include "ensemble/dop853.hpp"
#include "ensemble/ensemble.hpp"

namespace trelvanic::bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// Checks every argument, then lets RecordedRun allocate the results and run the engine through the
// lambda below, and packs the outputs into a tuple. Bad sizes and tolerances therefore raise
// ValueError before any result array exists.
py::tuple propagate_dop853(const ensemble::PreparedHamiltonian& H, const CArray<Complex>& psi0,
                           const CArray<double>& coefficients, double knot_spacing,
                           const CArray<double>& save_times, double t_end,
                           const py::list& observables, bool store_states, int threads,
                           const py::object& monitor, double norm_growth_limit, double rtol,
                           double atol, bool interaction_picture, double max_step) {
    const Index N = H.dimension();
    check_state(psi0, N);
    // The number of dimensions is tested first, so that shape(0) and shape(3) are read only from
    // an array that has them.
    if (coefficients.ndim() != 4 || coefficients.shape(0) != H.controls() ||
        coefficients.shape(3) != 4) {
        throw py::value_error("coefficients must have shape (K, Bf, P, 4) with K = " +
                              std::to_string(H.controls()) + ", got " +
                              shape_text(coefficients));
    }
    // Either leading size may be 1 and is then shared by the batch: one initial state with 16 sets
    // of controls gives B = 16.
    const Index B = batch_size(psi0.shape(0), coefficients.shape(1));
    const Index pieces = coefficients.shape(2);
    // These checks are written as !(x > 0) rather than x <= 0 because every comparison with NaN is
    // false: this form rejects NaN, the other would let it through.
    if (!(knot_spacing > 0.0)) throw py::value_error("knot_spacing must be > 0");
    if (!(rtol > 0.0) || !(atol > 0.0)) throw py::value_error("rtol and atol must be > 0");
    // Infinity passes, as it must: it is the default and means no bound.
    if (!(max_step > 0.0)) throw py::value_error("max_step must be > 0");
    if (save_times.ndim() != 1) {
        throw py::value_error("save_times must be a one-dimensional array");
    }
    // NaN fails the first test; infinity passes that one and is caught by the second. Zero is
    // accepted.
    if (!(t_end >= 0.0) || !std::isfinite(t_end)) throw py::value_error("t_end must be >= 0");
    // Comes after the checks on purpose, since it sizes the outputs from N, B and the number of
    // save times, T.
    RecordedRun recorded(N, B, save_times.size(), observables, store_states, threads, monitor);
    const std::vector<double> times(save_times.data(), save_times.data() + save_times.size());
    // psi0 and the coefficients go in as raw pointers into the NumPy arrays, which the arguments
    // keep alive until this function returns. Their own leading sizes are passed rather than B, so
    // the engine can tell a shared state or control from one per member.
    const ensemble::Dop853Run run{
        H,
        psi0.data(),
        psi0.shape(0),
        ensemble::SplineField{coefficients.data(), H.controls(), coefficients.shape(1), pieces,
                              knot_spacing},
        times,
        t_end,
        rtol,
        atol,
        norm_growth_limit,
        threads,
        interaction_picture,
        max_step};
    // The engine runs without the interpreter lock, so the lambda must not touch Python objects:
    // it captures only run, which is made of plain C++ values, pointers and the Hamiltonian.
    const ensemble::AdaptiveStats stats =
        recorded([&run](ensemble::SaveRecorder& recorder, const ensemble::Monitor& check_in) {
            return ensemble::propagate_dop853(run, recorder, check_in);
        });
    // Python objects again, which need the interpreter lock, so the counts are copied into a dict
    // only once the run has returned.
    py::dict counts;
    counts["steps"] = stats.steps;
    counts["rejected_steps"] = stats.rejected_steps;
    counts["h_applications"] = stats.h_applications;
    const RunOutputs& outputs = recorded.outputs();
    return py::make_tuple(outputs.final_state, outputs.norms, outputs.expect,
                          outputs.states_or_none(), counts);
}

// Turns samples into the (Bf, P, 4) pieces of one control; stacking such arrays along a new first
// axis gives the coefficients of propagate_dop853.
py::array_t<double> spline_pieces(const CArray<double>& samples) {
    if (samples.ndim() != 2 || samples.shape(1) < 1) {
        throw py::value_error("samples must have shape (Bf, L) with L >= 1, got " +
                              shape_text(samples));
    }
    const Index members = samples.shape(0), L = samples.shape(1);
    // L samples bound L - 1 intervals: 5 samples give (Bf, 4, 4), and a single sample gives an
    // array with no pieces. The array is created here because allocating it needs the interpreter
    // lock.
    py::array_t<double> pieces({members, L - 1, Index{4}});
    // Long sample runs take a while: pending signals (Ctrl-C) are raised during the work.
    const py::object no_progress = py::none();
    // Made while the lock is still held, since it is handed a Python object.
    const ensemble::Monitor check_in = signal_checking_monitor(no_progress);
    {
        // The block ends the release before pieces is returned. The destructor takes the lock back
        // on an exception too, so an interrupt raised from check_in reaches Python with the lock
        // held.
        py::gil_scoped_release released;
        ensemble::not_a_knot_pieces(samples.data(), members, L, pieces.mutable_data(), check_in);
    }
    return pieces;
}

}  // namespace

// Called with the module being built; adds both functions to it. The docstrings are what Python
// users see as the contract, so a change to shapes, units or errors above belongs in them too.
void register_dop853(py::module_& m) {
    m.def("spline_pieces", &spline_pieces, R"doc(
The not-a-knot cubic spline of each member's samples, in the form propagate_dop853 reads.

samples: float64 (Bf, L), sample j at time j h for any spacing h. Returns float64 (Bf, L - 1, 4):
on [i h, (i + 1) h] the value is ((c0 u + c1) u + c2) u + c3 with u = (t - i h) / h, which is
scipy.interpolate.CubicSpline(..., bc_type="not-a-knot").c times (h^3, h^2, h, 1) (to
rounding); two samples give a line, three a parabola. Pending signals are checked about every
0.1 s: Ctrl-C raises KeyboardInterrupt during a long computation.
)doc",
          py::arg("samples"));

    // pybind11 matches the py::arg names to the C++ parameters by position alone. Neighbours of
    // one type, such as rtol and atol, would still compile if swapped, so the list must follow the
    // signature's order. Only the last two have defaults; callers must give all the others.
    m.def("propagate_dop853", &propagate_dop853, R"doc(
Adaptive Dormand-Prince 8(5,3) for a batch of B members, one step size shared by the batch.

Integrates dpsi/dt = -i H(t) psi with H(t) = H0 + sum_k u_k(t) V_k. psi0: complex128 (Bs, N).
coefficients: float64 (K, Bf, P, 4), the cubic pieces of each member's control u_k
(spline_pieces): on [i h, (i + 1) h], h = knot_spacing, the value is
((c0 u + c1) u + c2) u + c3 with u = (t - i h) / h. B = max(Bs, Bf), each 1 or B. The run goes
from 0 to t_end. save_times: float64 (T,), strictly increasing within [0, t_end]; a save time
inside a step is read from the step's continuous extension (order 7), so the steps do not
depend on the save times. observables: list of SparseOperator. monitor: None or a
callable given the simulated time / (2 h), called about every 0.1 s with the interpreter lock
held. A step is accepted when the largest member's DOP853 error norm, with scale
atol + rtol max(|y|, |y_new|), is at most 1. Raises FloatingPointError when a member's norm
leaves [1 - norm_growth_limit, 1 + norm_growth_limit] times its initial norm or is not finite,
or when the step size needed for the tolerance underflows. Steps never hold the controls
unseen: where sum_k |u_k| ||V_k|| integrates over a step to more than a tenth of
min(rtol, atol sqrt(N) / |psi0|) (|psi0|: the largest member's norm), the step's stage nodes
must see at least half of that integral (h times the largest value at a node) and h times
that value is at most 1; no step is longer than max_step (> 0, inf: no bound).
interaction_picture: take each step in the interaction picture of the real part D of H0's
diagonal (the stages carry exp(i D tau) psi(t + tau), so that D's phases are exact); the
results are in the Schroedinger picture either way.

Returns (final_state (B, N), norms (B, T), expect: list of complex128 (B, T) <psi|O|psi>,
states (B, T, N) or None, {"steps", "rejected_steps", "h_applications"}).
)doc",
          py::arg("hamiltonian"), py::arg("psi0"), py::arg("coefficients"), py::arg("knot_spacing"),
          py::arg("save_times"), py::arg("t_end"), py::arg("observables"),
          py::arg("store_states"), py::arg("threads"), py::arg("monitor"),
          py::arg("norm_growth_limit"), py::arg("rtol"), py::arg("atol"),
          py::arg("interaction_picture") = false,
          py::arg("max_step") = std::numeric_limits<double>::infinity());
}

}  // namespace trelvanic::bindings
