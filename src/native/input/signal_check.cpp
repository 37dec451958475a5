// The interrupt check of the entries: pending signals, handled on the calling thread.
#include "input/input.hpp"

namespace excitation_trelvane {

InterruptCheck python_signal_check() {
    return [] {
        // Runs the Python-level handlers of signals that arrived since the last check (only on
        // the main thread; elsewhere it does nothing); a handler's exception is now pending.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
}

}  // namespace excitation_trelvane
