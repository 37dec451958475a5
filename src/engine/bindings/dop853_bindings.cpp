// Binding of the adaptive DOP853 driver: checks the sizes, allocates the results, runs the
// engine without the interpreter lock and lets a monitor on the calling thread see signals and
// progress.
#include <cmath>
#include <complex>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/run_arguments.hpp"
#include "dop853/dop853.hpp"
#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/storage.hpp"
#include "core/thread_policy.hpp"
#include "core/types.hpp"
#include "dop853/spline.hpp"
#include "saves/save_recorder.hpp"

namespace trelvanic::bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// The checks and the run both bindings share: `field_members` rows of `pieces` cubic pieces
// per control, which `spline(check_in)` provides (building them, or handing over the caller's)
// once the run has started without the interpreter lock.
template <class Spline>
RunRecord run_on_spline(const ensemble::PreparedHamiltonian& H, const CArray<Complex>& psi0,
                        Index field_members, Index pieces, double sample_spacing,
                        const CArray<double>& save_times, double t_end,
                        const py::object& observables, bool store_states,
                        const std::optional<int>& threads, const py::object& monitor,
                        double norm_bound, double rtol, double atol, bool interaction_picture,
                        double max_step, Spline spline) {
    // N comes from the Hamiltonian, and both callers have already matched psi0's second dimension
    // to it, so psi0.shape(0) below is the number of initial states.
    const Index N = H.dimension();
    // One state run under eight field members gives B = 8, and so do eight states under one field;
    // three states with eight fields raise here, before anything is allocated.
    const Index B = batch_size(psi0.shape(0), field_members);
    // The comparisons here and below are written as !(x > 0) because NaN fails every comparison: x
    // <= 0 would let a NaN through to the step control.
    if (!(sample_spacing > 0.0)) throw py::value_error("sample_spacing must be > 0");
    if (!(rtol > 0.0) || !(atol > 0.0)) throw py::value_error("rtol and atol must be > 0");
    // Infinity passes, and it is the default: it means that no bound is set on the step.
    if (!(max_step > 0.0)) throw py::value_error("max_step must be > 0");
    if (save_times.ndim() != 1) {
        throw py::value_error("save_times must be a one-dimensional array");
    }
    // Zero is a valid end time. Infinity satisfies the first test, so finiteness needs its own.
    if (!(t_end >= 0.0) || !std::isfinite(t_end)) throw py::value_error("t_end must be >= 0");
    // The default count depends on the batch size, so this has to follow batch_size; a count given
    // by the caller is only checked to be at least 1.
    const int team = thread_count(threads, ensemble::Scheme::dop853, B, H);
    // Checks the monitor and observables and allocates the result arrays. It works on Python
    // objects, so it has to happen here, while the interpreter lock is still held.
    RecordedRun recorded(N, B, save_times.size(), observables, store_states, team, monitor);
    // Copied into a plain vector while the lock is held; the vector stays alive in this frame
    // until the run has returned.
    const std::vector<double> times(save_times.data(), save_times.data() + save_times.size());
    // The inner call runs the whole integration and returns its step counts. Only then, with the
    // lock held again, does record() build the RunRecord, which takes new references to Python
    // objects. The lambda itself runs without the lock, so nothing in it may create, copy or
    // release a Python object.
    return recorded.record(recorded([&](ensemble::SaveRecorder& recorder,
                                        const ensemble::Monitor& check_in) {
        // The values are matched to the fields by position. Several neighbours are plain doubles
        // (t_end, rtol, atol, norm_bound), so swapping two of them would still compile and change
        // the run silently. Calling spline(check_in) inside the initializer means that the pieces
        // are complete before propagate_dop853 starts, and that building them can already be
        // interrupted through the same monitor.
        const ensemble::Dop853Run run{
            H,
            psi0.data(),
            psi0.shape(0),
            ensemble::SplineField{spline(check_in), H.controls(), field_members, pieces,
                                  sample_spacing},
            times,
            t_end,
            rtol,
            atol,
            norm_bound,
            team,
            interaction_picture,
            max_step};
        return ensemble::propagate_dop853(run, recorder, check_in);
    }));
}

// Entry point for sampled controls: checks the shapes, reserves room for the cubic pieces and
// leaves the fit to the lambda, which run_on_spline calls once the lock is released. The shared
// checks there run first, so a bad tolerance or spacing is reported before any time goes into the
// fit.
RunRecord propagate_dop853(const ensemble::PreparedHamiltonian& H, const CArray<Complex>& psi0,
                           const CArray<double>& samples, double sample_spacing,
                           const CArray<double>& save_times, double t_end,
                           const py::object& observables, bool store_states,
                           const std::optional<int>& threads, const py::object& monitor,
                           double norm_bound, double rtol, double atol, bool interaction_picture,
                           double max_step) {
    check_state(psi0, H.dimension());
    // The number of dimensions is tested first, since asking for the extent of an axis that does
    // not exist raises pybind11's own index error instead of this message. One sample per row is
    // enough; it yields no pieces.
    if (samples.ndim() != 3 || samples.shape(0) != H.controls() || samples.shape(2) < 1) {
        throw py::value_error("samples must have shape (K, Bf, L) with K = " +
                              std::to_string(H.controls()) + " and L >= 1, got " +
                              shape_text(samples));
    }
    // Control and field member are flattened into one row index, which the C-contiguous layout
    // allows: row k * Bf + f starts at k * Bf + f times L. With K = 2, Bf = 3 and L = 5 there are
    // 6 rows of 4 pieces with 4 coefficients each, 96 doubles in all.
    const Index members = H.controls() * samples.shape(1), L = samples.shape(2);
    // With L = 1 the product is zero; the maximum keeps the buffer at one element at least. The
    // buffer belongs to this frame and so outlives the run that reads it.
    ensemble::AlignedDoubles pieces(std::max<Index>(members * (L - 1) * 4, 1));
    // Capturing by reference is sound because run_on_spline calls the lambda before it returns and
    // does not keep it. The piece count L - 1 is passed in place of the sample count.
    return run_on_spline(H, psi0, samples.shape(1), L - 1, sample_spacing, save_times, t_end,
                         observables, store_states, threads, monitor, norm_bound, rtol, atol,
                         interaction_picture, max_step,
                         [&](const ensemble::Monitor& check_in) -> const double* {
                             // Each sample row (control k, field member f) its own spline.
                             ensemble::not_a_knot_pieces(samples.data(), members, L,
                                                         pieces.data(), check_in);
                             return pieces.data();
                         });
}

// The same run without the fit: the caller's coefficients go to the engine directly, so a stretch
// of an existing spline can be integrated without fitting its samples again, which would impose
// new end conditions on it.
RunRecord propagate_dop853_pieces(const ensemble::PreparedHamiltonian& H,
                                  const CArray<Complex>& psi0, const CArray<double>& pieces,
                                  double sample_spacing, const CArray<double>& save_times,
                                  double t_end, const py::object& observables, bool store_states,
                                  const std::optional<int>& threads, const py::object& monitor,
                                  double norm_bound, double rtol, double atol,
                                  bool interaction_picture, double max_step) {
    check_state(psi0, H.dimension());
    // The last axis holds the four coefficients c0 to c3, highest power first. P is left open, as
    // a single sample also leads to zero pieces in propagate_dop853.
    if (pieces.ndim() != 4 || pieces.shape(0) != H.controls() || pieces.shape(3) != 4) {
        throw py::value_error("pieces must have shape (K, Bf, P, 4) with K = " +
                              std::to_string(H.controls()) + ", got " + shape_text(pieces));
    }
    // The lambda ignores the monitor because there is nothing to build: it hands over the pointer
    // of the array, which the argument keeps alive for the whole call.
    return run_on_spline(H, psi0, pieces.shape(1), pieces.shape(2), sample_spacing, save_times,
                         t_end, observables, store_states, threads, monitor, norm_bound, rtol,
                         atol, interaction_picture, max_step,
                         [&](const ensemble::Monitor&) { return pieces.data(); });
}

// Runs the same fit as propagate_dop853, but on rows without a control axis and into a NumPy array
// the caller keeps. Adding a leading control axis to the result gives the layout
// propagate_dop853_pieces takes.
py::array_t<double> spline_pieces(const CArray<double>& samples) {
    if (samples.ndim() != 2 || samples.shape(1) < 1) {
        throw py::value_error("samples must have shape (Bf, L) with L >= 1, got " +
                              shape_text(samples));
    }
    const Index members = samples.shape(0), L = samples.shape(1);
    // Samples of shape (3, 5) give pieces of shape (3, 4, 4), and a single sample per row gives an
    // empty middle axis. Index{4} keeps the three extents of one type, which the braced shape
    // needs.
    py::array_t<double> pieces({members, L - 1, Index{4}});
    // Long sample runs take a while: pending signals (Ctrl-C) are raised during the work.
    const py::object no_progress = py::none();
    // The monitor keeps a reference to the object it is given, which is why None is a named local
    // above: a temporary would be gone before the first call.
    const ensemble::Monitor check_in = signal_checking_monitor(no_progress);
    {
        // The inner block ends the release before the return. If the monitor throws on a signal,
        // unwinding also passes this guard, so the lock is held again when pybind11 turns the
        // exception into a Python one.
        py::gil_scoped_release released;
        ensemble::not_a_knot_pieces(samples.data(), members, L, pieces.mutable_data(), check_in);
    }
    return pieces;
}

}  // namespace

void register_dop853(py::module_& m) {
    m.def("spline_pieces", &spline_pieces, R"doc(
The not-a-knot cubic spline of each member's samples, as propagate_dop853 reads its samples.

samples: float64 (Bf, L), sample j at time j h for any spacing h. Returns float64 (Bf, L - 1, 4):
on [i h, (i + 1) h] the value is ((c0 u + c1) u + c2) u + c3 with u = (t - i h) / h, which is
scipy.interpolate.CubicSpline(..., bc_type="not-a-knot").c times (h^3, h^2, h, 1) (to
rounding); two samples give a line, three a parabola. Pending signals are checked about every
0.1 s: Ctrl-C raises KeyboardInterrupt during a long computation.
)doc",
          py::arg("samples"));

    // The py::arg entries are matched to the C++ parameters by position, so both lists must keep
    // the same order. After kw_only an argument without a default may follow ones that have it,
    // which lets rtol and atol stay required behind the optional ones.
    m.def("propagate_dop853", &propagate_dop853, R"doc(
Adaptive Dormand-Prince 8(5,3) for a batch of B members, one step size shared by the batch.

Integrates dpsi/dt = -i H(t) psi with H(t) = H0 + sum_k u_k(t) V_k. psi0: complex128 (Bs, N).
samples: float64 (K, Bf, L), the samples of each member's control u_k at times j h,
h = sample_spacing, read through their not-a-knot cubic spline (spline_pieces). B = max(Bs,
Bf), each 1 or B. The run goes from 0 to t_end. save_times: float64 (T,), strictly increasing
within [0, t_end]; a save time inside a step is read from the step's continuous extension
(order 7), so the steps do not depend on the save times. observables: a list of
SparseOperator. threads: None for the engine's choice (never slower than one thread), or a
count >= 1; the results are bitwise the same for every count. monitor: None or a callable
given the simulated time / (2 h), called about every 0.1 s with the interpreter lock held. A
step is accepted when the largest member's DOP853 error norm, with scale
atol + rtol max(|y|, |y_new|), is at most 1. Raises NormOutOfBounds when a member's norm
leaves [1 - norm_bound, 1 + norm_bound] times its initial norm or is not finite, and
StepSizeUnderflow when the step size needed for the tolerance, or allowed by the step limits,
underflows. Steps never hold the controls unseen: where sum_k |u_k| ||V_k|| integrates over a
step to more than a tenth of min(rtol, atol sqrt(N) / |psi0|) (|psi0|: the largest member's
norm), the step's stage nodes must see at least half of that integral (h times the largest
value at a node) and h times that value is at most 1; no step is longer than max_step (> 0,
inf: no bound). interaction_picture: take each step in the interaction picture of the real
part D of H0's diagonal (the stages carry exp(i D tau) psi(t + tau), so that D's phases are
exact); the results are in the Schroedinger picture either way.

Returns a RunRecord.
)doc",
          py::arg("hamiltonian"), py::arg("psi0"), py::arg("samples"), py::kw_only(),
          py::arg("sample_spacing"), py::arg("save_times"), py::arg("t_end"),
          py::arg("observables") = py::tuple(), py::arg("store_states") = false,
          py::arg("threads") = py::none(), py::arg("monitor") = py::none(),
          py::arg("norm_bound") = std::numeric_limits<double>::infinity(), py::arg("rtol"),
          py::arg("atol"), py::arg("interaction_picture") = false,
          py::arg("max_step") = std::numeric_limits<double>::infinity());

    // The signature differs from propagate_dop853 only in its third argument; a default changed in
    // one of the two has to be changed in the other as well.
    m.def("propagate_dop853_pieces", &propagate_dop853_pieces, R"doc(
propagate_dop853 on given cubic pieces instead of samples: for runs over part of a spline, such
as the stretches a gradient recomputes from its checkpoints.

pieces: float64 (K, Bf, P, 4); on [i h, (i + 1) h], h = sample_spacing, the value of control k
of field member f is ((c0 u + c1) u + c2) u + c3 with u = (t - i h) / h (the layout of
spline_pieces). Everything else is as for propagate_dop853. Returns a RunRecord.
)doc",
          py::arg("hamiltonian"), py::arg("psi0"), py::arg("pieces"), py::kw_only(),
          py::arg("sample_spacing"), py::arg("save_times"), py::arg("t_end"),
          py::arg("observables") = py::tuple(), py::arg("store_states") = false,
          py::arg("threads") = py::none(), py::arg("monitor") = py::none(),
          py::arg("norm_bound") = std::numeric_limits<double>::infinity(), py::arg("rtol"),
          py::arg("atol"), py::arg("interaction_picture") = false,
          py::arg("max_step") = std::numeric_limits<double>::infinity());
}

}  // namespace trelvanic::bindings
