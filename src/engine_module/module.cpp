// The module trelvanic._engine: the batched engine's bindings. They convert arrays, release the
// interpreter lock while the engine runs, and dispatch; checks and messages live in Python.
#include <pybind11/pybind11.h>

#include "propagation/fork_safety.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Batched engine of the trelvanic package (internal; use trelvanic.Hamiltonian)";
    excitation_trelvane::install_fork_handler();
}
