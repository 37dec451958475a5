// What every propagate binding shares: size checks of the common arguments, the result arrays
// the save-point recorder writes into, and the monitor that lets signals through.
#pragma once

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "engine_module/bindings.hpp"
#include "ensemble/ensemble.hpp"

namespace excitation_trelvane::engine_bindings {

// "(2, 3)", "(5,)": an array's shape as Python prints it.
std::string shape_text(const py::array& a);

// B from the state and field batch sizes, each 1 or B.
ensemble::Index batch_size(ensemble::Index Bs, ensemble::Index Bf);

// psi0 must be (B, N).
void check_state(const CArray<ensemble::Complex>& psi0, ensemble::Index N);

// threads >= 1; monitor None or callable.
void check_threads_and_monitor(int threads, const py::object& monitor);

// The observables as operators of dimension N (borrowed from the list's objects).
std::vector<const ensemble::SparseOperator*> observable_operators(const py::list& observables,
                                                                  ensemble::Index N);

// The arrays a run returns, allocated up front, and where the recorder writes them.
struct RunOutputs {
    RunOutputs(ensemble::Index B, ensemble::Index N, ensemble::Index T, std::size_t observables,
               bool store_states);
    py::object states_or_none() const;

    py::array_t<ensemble::Complex> final_state;
    py::array_t<double> norms;
    py::list expect;
    std::optional<py::array_t<ensemble::Complex>> states;
    ensemble::SaveTargets targets;
};

// Runs on the calling thread between steps; takes the lock back only for its call, raises a
// pending signal's exception (KeyboardInterrupt) and reports progress to `monitor` if given.
ensemble::Monitor signal_checking_monitor(const py::object& monitor);

}  // namespace excitation_trelvane::engine_bindings
