// Binding of the adjoint drivers: checks the sizes, runs the engine without the interpreter
// lock, and hands the states at the save points to the objective's Python callable, which
// returns the derivative of the objective there.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "adjoint/rk4_adjoint.hpp"
#include "bindings/bindings.hpp"
#include "bindings/run_arguments.hpp"
#include "core/matrices.hpp"
#include "core/member_layout.hpp"
#include "core/runs.hpp"
#include "core/storage.hpp"
#include "core/thread_policy.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "kernels/apply.hpp"

namespace trelvanic::bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// The Python source(save_index, first, states (b, N)) -> derivative (b, N), added to lambda.
ensemble::adjoint::Source python_source(const py::object& source) {
    // The callable is captured by reference, so the object passed in must outlive the returned
    // Source. In rk4_gradient it is a parameter that lives through the whole run.
    return [&source](Index save_index, Index first, ensemble::ConstBatchRef psi,
                     ensemble::BatchRef lambda) {
        // The engine runs with the interpreter lock released, so it is taken back before any
        // Python object is created, and held until this call returns or throws.
        py::gil_scoped_acquire gil;
        py::array_t<Complex> states({psi.B, psi.N});
        // The engine keeps separate planes with members adjacent within a row; Python gets
        // interleaved complex values with one member per row.
        ensemble::store_members(psi, psi.B, states.mutable_data());
        const py::object returned = source(save_index, first, states);
        const auto g = CArray<Complex>::ensure(returned);
        // A result that cannot be converted leaves g empty and raises the same error as a wrong
        // shape. The shape must match exactly, because the loops below index by psi.B and psi.N.
        if (!g || g.ndim() != 2 || g.shape(0) != psi.B || g.shape(1) != psi.N) {
            throw py::value_error("the source must return a complex array of its states' shape");
        }
        const Complex* rows = g.data();
        for (Index b = 0; b < psi.B; ++b) {
            for (Index n = 0; n < psi.N; ++n) {
                // Added, not assigned: lambda already carries the adjoint of later save points.
                // With B = 4, row 2 of member 1 is element 9 of each plane, and element N + 2 of
                // the returned array.
                lambda.re[n * psi.B + b] += rows[b * psi.N + n].real();
                lambda.im[n * psi.B + b] += rows[b * psi.N + n].imag();
            }
        }
    };
}

// Arguments are checked and Python arrays created while the interpreter lock is held; only the
// engine call runs without it. The order and range of the save steps are checked later, by the
// engine's check_run.
py::array_t<double> rk4_gradient(const ensemble::PreparedHamiltonian& H,
                                 const CArray<Complex>& psi0, const CArray<double>& controls,
                                 double dt, const CArray<std::int64_t>& save_steps,
                                 const py::object& source, const std::optional<int>& threads,
                                 const py::object& monitor, double norm_bound) {
    const Index N = H.dimension();
    check_state(psi0, N);
    const Index L = check_rk4_controls(controls, H);
    batch_size(psi0.shape(0), controls.shape(1));
    if (save_steps.ndim() != 1) throw py::value_error("save_steps must be one-dimensional");
    if (threads && *threads < 1) throw py::value_error("threads must be >= 1");
    // The adjoint's threads share the rows of every product and meet at each: only enough
    // stored entries times members per product pay for that, as for a run's row sharing.
    const Index B = std::max(psi0.shape(0), controls.shape(1));
    // The integer quotient is 0 for a small product, so the clamp raises it to one thread; its
    // upper limit is the available cores. An explicit count bypasses this estimate.
    const int team = threads ? *threads
                             : static_cast<int>(std::clamp<Index>(
                                   H.nnz() * B / ensemble::tuning::kRowSharingWorkPerThread, 1,
                                   ensemble::available_cores()));
    if (!PyCallable_Check(source.ptr())) throw py::type_error("source must be callable");
    if (!monitor.is_none() && !PyCallable_Check(monitor.ptr())) {
        throw py::type_error("monitor must be None or callable");
    }
    // The array starts uninitialised; the driver zeroes it before adding any derivatives.
    py::array_t<double> gradient({controls.shape(0), controls.shape(1), L});
    // The run keeps a reference to this vector, so it must be a named local that outlives the
    // engine call.
    const std::vector<Index> saves(save_steps.data(), save_steps.data() + save_steps.size());
    // The run holds raw pointers into the NumPy arrays and copies nothing; the caller's arguments
    // keep those buffers alive until the return.
    const ensemble::adjoint::Rk4AdjointRun run{H,  psi0.data(), psi0.shape(0), controls.data(),
                                               controls.shape(1), L, dt, saves, norm_bound,
                                               team};
    const ensemble::Monitor check_in = signal_checking_monitor(monitor);
    const ensemble::adjoint::Source from_python = python_source(source);
    // The pointer is taken before the lock is released, as mutable_data works on a Python object.
    double* out = gradient.mutable_data();
    {
        // The braces end the release before gradient is returned. An exception from the source or
        // the engine also passes through this destructor, so the lock is held again when pybind11
        // translates it.
        py::gil_scoped_release released;
        ensemble::adjoint::rk4_gradient(run, from_python, out, check_in);
    }
    return gradient;
}

}  // namespace

// Arguments after controls are keyword-only. Leaving out norm_bound makes it infinite, which turns
// off the driver's norm check.
void register_adjoint(py::module_& m) {
    m.def("rk4_gradient", &rk4_gradient, R"doc(
The gradient of an objective of an RK4 run with respect to every control sample.

The run as for propagate_rk4 (H Hermitian). source(save_index, first, states) is called once per
save step and member group, in reverse order of the save steps, with the states (b, N) of members
[first, first + b) there, and returns dJ/dRe psi + i dJ/dIm psi, complex128 (b, N). Returns dJ/du, float64 (K, Bf, L); a shared field (Bf = 1) gets the sum of
the members' derivatives. The monitor sees the progress in steps. Stops with
NormOutOfBounds when a member's norm grows as propagate_rk4 does. threads: None for the
engine's choice, or a count >= 1; the results are bitwise the same for every count.
)doc",
          py::arg("hamiltonian"), py::arg("psi0"), py::arg("controls"), py::kw_only(),
          py::arg("dt"), py::arg("save_steps"), py::arg("source"),
          py::arg("threads") = py::none(), py::arg("monitor") = py::none(),
          py::arg("norm_bound") = std::numeric_limits<double>::infinity());
    // The length is the square root of steps / 4, rounded up and at least 1: 100 steps give 5,
    // 1000 give 16 and 0 gives 1.
    m.def("rk4_segment", &ensemble::adjoint::rk4_segment,
          "The steps between checkpoints of rk4_gradient for a run of this many steps.");
}

}  // namespace trelvanic::bindings
