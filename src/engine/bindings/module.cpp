// The module trelvanic._engine: the batched engine's bindings. They convert arrays, check the
// sizes that keep the engine inside them, release the interpreter lock while the engine runs,
// and dispatch; the words users read come from the Python layer.
#include "bindings/bindings.hpp"
#include "bindings/run_arguments.hpp"
#include "core/runs.hpp"
#include "shared/fork_safety.hpp"

namespace {

using namespace trelvanic;

// The engine's failures as exceptions whose attributes hold the facts: a run whose norm left its
// bounds is numerically unstable, and one whose step size underflows cannot meet its tolerance:
// FloatingPointError, as NumPy's errstate.
void register_failures(py::module_& m) {
    static py::handle norm_out_of_bounds;
    static py::handle step_size_underflow;
    norm_out_of_bounds = PyErr_NewExceptionWithDoc(
        "trelvanic._engine.NormOutOfBounds",
        "A member's norm left its bounds: attributes member, time, norm, initial_norm, bound.",
        PyExc_FloatingPointError, nullptr);
    step_size_underflow = PyErr_NewExceptionWithDoc(
        "trelvanic._engine.StepSizeUnderflow",
        "The step size an adaptive run needed fell below what the time axis resolves: "
        "attributes member (-1: none), time, step, rtol, atol, step_limited (the step limits, "
        "not the tolerance, set the step).",
        PyExc_FloatingPointError, nullptr);
    if (!norm_out_of_bounds || !step_size_underflow) throw py::error_already_set();
    m.add_object("NormOutOfBounds", norm_out_of_bounds);
    m.add_object("StepSizeUnderflow", step_size_underflow);
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ensemble::NormOutOfBounds& e) {
            py::object error = py::reinterpret_borrow<py::object>(norm_out_of_bounds)(e.what());
            error.attr("member") = e.member;
            error.attr("time") = e.time;
            error.attr("norm") = e.norm;
            error.attr("initial_norm") = e.initial_norm;
            error.attr("bound") = e.bound;
            PyErr_SetObject(norm_out_of_bounds.ptr(), error.ptr());
        } catch (const ensemble::StepSizeUnderflow& e) {
            py::object error = py::reinterpret_borrow<py::object>(step_size_underflow)(e.what());
            error.attr("member") = e.member;
            error.attr("time") = e.time;
            error.attr("step") = e.step;
            error.attr("rtol") = e.rtol;
            error.attr("atol") = e.atol;
            error.attr("step_limited") = e.step_limited;
            PyErr_SetObject(step_size_underflow.ptr(), error.ptr());
        }
    });
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() =
        "Batched engine of the trelvanic package (internal; use trelvanic.Hamiltonian or "
        "trelvanic.ControlHamiltonian)";
    install_fork_handler();
    register_failures(m);
    bindings::register_run_record(m);
    bindings::register_matrices(m);
    bindings::register_rk4(m);
    bindings::register_dop853(m);
    bindings::register_adjoint(m);
}
