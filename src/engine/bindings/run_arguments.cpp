/*
 * Checks the arguments the propagate bindings have in common and owns the arrays a run writes its
 * results into. A binding first settles the batch size and thread count with the free functions,
 * then constructs a RecordedRun, which validates the monitor and observables and allocates the
 * outputs while the interpreter lock is held. The engine fills those arrays through raw pointers
 * with the lock released, and record() finally wraps them with the step counts. The monitor takes
 * the lock back for each of its calls, and an exception it throws ends the run.
 */
#include "bindings/run_arguments.hpp"

#include <algorithm>

#include "shared/fork_safety.hpp"

namespace trelvanic::bindings {

using ensemble::Complex;
using ensemble::Index;

std::string shape_text(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        text += (d ? ", " : "") + std::to_string(a.shape(d));
    }
    // A single extent gets Python's trailing comma, so 5 becomes "(5,)"; an array without
    // dimensions gives "()".
    return text + (a.ndim() == 1 ? ",)" : ")");
}

Index batch_size(Index Bs, Index Bf) {
    const Index B = std::max(Bs, Bf);
    // The test for values below 1 is needed on its own: with Bs = 0 and Bf = 1 the maximum is 1,
    // yet there is no state to run.
    if (Bs < 1 || Bf < 1 || (Bs != 1 && Bs != B) || (Bf != 1 && Bf != B)) {
        throw py::value_error("psi0 has " + std::to_string(Bs) + " members and the fields " +
                              std::to_string(Bf) + "; each must be 1 or the batch size");
    }
    return B;
}

void check_state(const CArray<Complex>& psi0, Index N) {
    if (psi0.ndim() != 2 || psi0.shape(1) != N) {
        throw py::value_error("psi0 must have shape (B, " + std::to_string(N) + "), got " +
                              shape_text(psi0));
    }
}

Index check_rk4_controls(const CArray<double>& controls, const ensemble::PreparedHamiltonian& H) {
    if (controls.ndim() != 3 || controls.shape(0) != H.controls()) {
        throw py::value_error("controls must have shape (K, Bf, L) with K = " +
                              std::to_string(H.controls()) + ", got " + shape_text(controls));
    }
    const Index L = controls.shape(2);
    // Each step uses two half-step intervals, so steps = (L - 1) / 2 must come out whole: 5
    // samples make 2 steps, and 1 sample makes none.
    if (L < 1 || L % 2 == 0) {
        throw py::value_error("the fields must hold an odd number of samples, got " +
                              std::to_string(L));
    }
    return L;
}

int thread_count(const std::optional<int>& threads, ensemble::Scheme scheme, Index B,
                 const ensemble::PreparedHamiltonian& H) {
    if (threads) {
        if (*threads < 1) throw py::value_error("threads must be >= 1");
        return *threads;
    }
    return ensemble::default_threads(scheme, B, H.dimension(), H.nnz(),
                                     ensemble::available_cores(), ensemble::lane_members());
}

namespace {

// The monitor None or callable, then the observables as operators of dimension N.
std::vector<const ensemble::SparseOperator*> checked_operators(const py::object& monitor,
                                                               const py::object& observables,
                                                               Index N) {
    if (!monitor.is_none() && !PyCallable_Check(monitor.ptr())) {
        throw py::type_error("monitor must be None or callable");
    }
    std::vector<const ensemble::SparseOperator*> operators;
    // Tuples are accepted too, since the bindings' default for observables is an empty tuple.
    if (!py::isinstance<py::list>(observables) && !py::isinstance<py::tuple>(observables)) {
        throw py::type_error("observables must be a list of SparseOperator");
    }
    for (const py::handle item : observables) {
        if (!py::isinstance<ensemble::SparseOperator>(item)) {
            throw py::type_error("observables must be a list of SparseOperator");
        }
        const auto& O = item.cast<const ensemble::SparseOperator&>();
        if (O.dimension() != N) {
            throw py::value_error("observable of dimension " + std::to_string(O.dimension()) +
                                  " for states of dimension " + std::to_string(N));
        }
        // Order and duplicates are kept, so expect[i] belongs to observables[i].
        operators.push_back(&O);
    }
    return operators;
}

}  // namespace

// targets takes pointers from final_state and norms, so it must stay declared after them in the
// struct: members are initialized in declaration order.
RunOutputs::RunOutputs(Index B, Index N, Index T, std::size_t observables, bool store_states)
    : final_state({B, N}),
      norms({B, T}),
      targets{norms.mutable_data(), {}, nullptr, final_state.mutable_data()} {
    for (std::size_t o = 0; o < observables; ++o) {
        py::array_t<Complex> values({B, T});
        targets.expect.push_back(values.mutable_data());
        // The list holds a reference to the same array, which keeps the pointer stored above valid
        // after values goes out of scope.
        expect.append(values);
    }
    // States are B * T * N complex numbers, by far the largest result on long runs, so they are
    // allocated on request only; otherwise the target stays null.
    if (store_states) {
        states.emplace(std::vector<py::ssize_t>{B, T, N});
        targets.states = states->mutable_data();
    }
}

py::object RunOutputs::states_or_none() const {
    return states ? py::object(*states) : py::object(py::none());
}

// operators_ must be initialized before outputs_, which needs its size; this also means that a
// wrong observable raises before any result is allocated. The monitor is held by reference and has
// to outlive this object.
RecordedRun::RecordedRun(Index N, Index B, Index T, const py::object& observables,
                         bool store_states, int threads, const py::object& monitor)
    : N_(N),
      B_(B),
      T_(T),
      threads_(threads),
      monitor_(monitor),
      operators_(checked_operators(monitor, observables, N)),
      outputs_(B, N, T, operators_.size(), store_states) {}

RunRecord RecordedRun::record(const ensemble::StepCounts& counts) const {
    // Copying the array handles shares their data, so no results are duplicated.
    return {outputs_.final_state, outputs_.norms,        outputs_.expect,
            outputs_.states_or_none(), counts.steps,  counts.rejected_steps,
            counts.h_applications,     usable_threads(threads_)};
}

void register_run_record(py::module_& m) {
    py::class_<RunRecord>(m, "RunRecord", R"doc(
What a propagate call returns: final_state (B, N), norms (B, T), expect (a list of complex128
(B, T) arrays <psi|O|psi>, one per observable), states ((B, T, N) or None), the counts steps,
rejected_steps and h_applications (products -i H x of the whole batch), and threads, the count
the run used. Read-only.
)doc")
        .def_readonly("final_state", &RunRecord::final_state)
        .def_readonly("norms", &RunRecord::norms)
        .def_readonly("expect", &RunRecord::expect)
        .def_readonly("states", &RunRecord::states)
        .def_readonly("steps", &RunRecord::steps)
        .def_readonly("rejected_steps", &RunRecord::rejected_steps)
        .def_readonly("h_applications", &RunRecord::h_applications)
        .def_readonly("threads", &RunRecord::threads);
}

// The returned function refers to the caller's object, which must therefore outlive it.
ensemble::Monitor signal_checking_monitor(const py::object& monitor) {
    return [&monitor](double steps_done) {
        py::gil_scoped_acquire gil;
        // A nonzero result means that a signal handler raised, and the C++ exception carries that
        // Python error out through the engine.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!monitor.is_none()) monitor(steps_done);
    };
}

}  // namespace trelvanic::bindings
