/*
 * Checks the arguments of a batched run and owns the arrays it fills. Building a RecordedRun first
 * validates threads, monitor and observables, then allocates a RunOutputs whose targets point into
 * its own arrays. The recorder writes through those raw pointers, and the same arrays are
 * afterwards returned as a tuple without a copy. The monitor wrapper lets a run that works without
 * the interpreter lock still reach Python for signals and progress.
 */
#include "engine_module/run_arguments.hpp"

#include <algorithm>

namespace trelvanic::bindings {

using ensemble::Complex;
using ensemble::Index;

std::string shape_text(const py::array& a) {
    std::string text = "(";
    // Extents 2 and 3 build "(2, 3" here, and the return line closes the bracket.
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        text += (d ? ", " : "") + std::to_string(a.shape(d));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

Index batch_size(Index Bs, Index Bf) {
    const Index B = std::max(Bs, Bf);
    // Sizes 4 and 4 or 1 and 4 pass with B = 4; 2 and 4 fail, as two members cannot be spread over
    // four.
    if (Bs < 1 || Bf < 1 || (Bs != 1 && Bs != B) || (Bf != 1 && Bf != B)) {
        throw py::value_error("psi0 has " + std::to_string(Bs) + " members and the fields " +
                              std::to_string(Bf) + "; each must be 1 or the batch size");
    }
    return B;
}

void check_state(const CArray<Complex>& psi0, Index N) {
    // The test short-circuits, so the second extent is read only when there are two dimensions.
    if (psi0.ndim() != 2 || psi0.shape(1) != N) {
        throw py::value_error("psi0 must have shape (B, " + std::to_string(N) + "), got " +
                              shape_text(psi0));
    }
}

namespace {

// threads >= 1, the monitor None or callable, then the observables as operators of dimension N.
std::vector<const ensemble::SparseOperator*> checked_operators(int threads,
                                                               const py::object& monitor,
                                                               const py::list& observables,
                                                               Index N) {
    if (threads < 1) throw py::value_error("threads must be >= 1");
    if (!monitor.is_none() && !PyCallable_Check(monitor.ptr())) {
        throw py::type_error("monitor must be None or callable");
    }
    std::vector<const ensemble::SparseOperator*> operators;
    for (const py::handle item : observables) {
        if (!py::isinstance<ensemble::SparseOperator>(item)) {
            throw py::type_error("observables must be a list of SparseOperator");
        }
        const auto& O = item.cast<const ensemble::SparseOperator&>();
        if (O.dimension() != N) {
            throw py::value_error("observable of dimension " + std::to_string(O.dimension()) +
                                  " for states of dimension " + std::to_string(N));
        }
        // Only the address is kept: the Python object owns the operator and must outlive the
        // returned vector's use.
        operators.push_back(&O);
    }
    return operators;
}

}  // namespace

// Members are initialised in the order of their declaration, so targets must stay declared after
// final_state and norms, whose buffers it points into.
RunOutputs::RunOutputs(Index B, Index N, Index T, std::size_t observables, bool store_states)
    : final_state({B, N}),
      norms({B, T}),
      targets{norms.mutable_data(), {}, nullptr, final_state.mutable_data()} {
    for (std::size_t o = 0; o < observables; ++o) {
        py::array_t<Complex> values({B, T});
        // The list takes a reference to this array below, which keeps the buffer alive for the
        // recorder.
        targets.expect.push_back(values.mutable_data());
        expect.append(values);
    }
    if (store_states) {
        states.emplace(std::vector<py::ssize_t>{B, T, N});
        targets.states = states->mutable_data();
    }
}

py::object RunOutputs::states_or_none() const {
    return states ? py::object(*states) : py::object(py::none());
}

// outputs_ takes its count from operators_, so operators_ must be declared before it. A failed
// check throws here before any result array is allocated.
RecordedRun::RecordedRun(Index N, Index B, Index T, const py::list& observables,
                         bool store_states, int threads, const py::object& monitor)
    : N_(N),
      B_(B),
      T_(T),
      threads_(threads),
      monitor_(monitor),
      operators_(checked_operators(threads, monitor, observables, N)),
      outputs_(B, N, T, operators_.size(), store_states) {}

py::tuple RecordedRun::arrays() const {
    return py::make_tuple(outputs_.final_state, outputs_.norms, outputs_.expect,
                          outputs_.states_or_none());
}

ensemble::Monitor signal_checking_monitor(const py::object& monitor) {
    // The callback holds a reference, not a copy, so the object passed as monitor must outlive the
    // returned function.
    return [&monitor](double steps_done) {
        // The lock is needed before the signal check as well as the call, and is given back on
        // return or throw.
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!monitor.is_none()) monitor(steps_done);
        return true;
    };
}

}  // namespace trelvanic::bindings
