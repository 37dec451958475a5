// The module trelvanic._engine: the batched engine's bindings. They convert arrays, check the
// sizes that keep the engine inside them, release the interpreter lock while the engine runs,
// and dispatch; the words users read come from the Python layer.
#include "engine_module/bindings.hpp"
#include "ensemble/dop853.hpp"
#include "ensemble/ensemble.hpp"
#include "shared/fork_safety.hpp"

PYBIND11_MODULE(_engine, m) {
    using namespace trelvanic;
    m.doc() =
        "Batched engine of the trelvanic package (internal; use trelvanic.Hamiltonian or "
        "trelvanic.ControlHamiltonian)";
    install_fork_handler();
    // A run whose norm grows is numerically unstable, and one whose step size underflows cannot
    // meet its tolerance: FloatingPointError, as NumPy's errstate.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ensemble::NormGrowth& e) {
            PyErr_SetString(PyExc_FloatingPointError, e.what());
        } catch (const ensemble::StepSizeUnderflow& e) {
            PyErr_SetString(PyExc_FloatingPointError, e.what());
        }
    });
    bindings::register_matrices(m);
    bindings::register_rk4(m);
    bindings::register_dop853(m);
    bindings::register_adjoint(m);
    m.def("lane_members", &ensemble::lane_members,
          "Members one pass of the batched kernels takes on this machine: 16 with AVX-512, 8 "
          "with AVX2, 4 otherwise.");
}
