// Binding of the batched RK4 driver: checks the sizes, allocates the results, runs the engine
// without the interpreter lock and lets a monitor on the calling thread see signals and
// progress.
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_module/bindings.hpp"
#include "ensemble/ensemble.hpp"

namespace excitation_trelvane::engine_bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// The separator goes before every extent but the first, and a one-dimensional shape gets the
// trailing comma of a Python tuple. An array of no dimensions gives "()".
std::string shape_text(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        text += (d ? ", " : "") + std::to_string(a.shape(d));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// B from the state and field batch sizes, each 1 or B.
Index batch_size(Index Bs, Index Bf) {
    // The larger size is the batch, and a size of 1 is shared by its members: 1 and 8 give 8,
    // while 3 and 8 are refused since 3 is neither. The tests against 1 catch empty batches, which
    // would otherwise pass as two equal sizes of 0.
    const Index B = std::max(Bs, Bf);
    if (Bs < 1 || Bf < 1 || (Bs != 1 && Bs != B) || (Bf != 1 && Bf != B)) {
        throw py::value_error("psi0 has " + std::to_string(Bs) + " members and the fields " +
                              std::to_string(Bf) + "; each must be 1 or the batch size");
    }
    return B;
}

// Sizes are checked first, then the results are allocated, and only then does the engine run on
// raw pointers. The engine sees no array shapes, so a check removed here would let it read or
// write past a buffer.
py::tuple propagate_rk4(const ensemble::PreparedHamiltonian& H, const CArray<Complex>& psi0,
                        const CArray<double>& ex, const CArray<double>& ey, double dt,
                        const CArray<std::int64_t>& save_steps, const py::list& observables,
                        bool store_states, int threads, const py::object& monitor,
                        double norm_growth_limit) {
    const Index N = H.dimension();
    // The number of dimensions is tested before any extent is read, because asking an array for an
    // axis it lacks raises an index error in place of this message.
    if (psi0.ndim() != 2 || psi0.shape(1) != N) {
        throw py::value_error("psi0 must have shape (B, " + std::to_string(N) + "), got " +
                              shape_text(psi0));
    }
    if (ex.ndim() != 2 || ey.ndim() != 2 || ex.shape(0) != ey.shape(0) ||
        ex.shape(1) != ey.shape(1)) {
        throw py::value_error("ex and ey must be two-dimensional of one shape, got " +
                              shape_text(ex) + " and " + shape_text(ey));
    }
    const Index L = ex.shape(1);
    // Step s reads samples 2s, 2s+1 and 2s+2, so neighbouring steps share a sample and the count
    // is odd: L = 5 makes two steps, the last ending on sample 4. L = 1 passes as a run of no
    // steps.
    if (L < 1 || L % 2 == 0) {
        throw py::value_error("the fields must hold an odd number of samples, got " +
                              std::to_string(L));
    }
    const Index B = batch_size(psi0.shape(0), ex.shape(0));
    if (save_steps.ndim() != 1 || save_steps.size() < 1) {
        throw py::value_error("save_steps must be a non-empty one-dimensional array");
    }
    if (threads < 1) throw py::value_error("threads must be >= 1");
    if (!monitor.is_none() && !PyCallable_Check(monitor.ptr())) {
        throw py::type_error("monitor must be None or callable");
    }
    // These pointers are borrowed from the Python objects in the list, which must stay alive until
    // the run is over.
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
        operators.push_back(&O);
    }
    const std::vector<Index> saves(save_steps.data(), save_steps.data() + save_steps.size());
    const Index T = static_cast<Index>(saves.size());

    // Creating arrays needs the interpreter lock, so every result is allocated before the lock is
    // released and the engine writes straight into its memory.
    py::array_t<Complex> final_state({B, N});
    py::array_t<double> norms({B, T});
    py::list expect;
    // The null pointer is the target of the states and stays null unless they are asked for below.
    ensemble::SaveTargets targets{norms.mutable_data(), {}, nullptr, final_state.mutable_data()};
    for (std::size_t o = 0; o < operators.size(); ++o) {
        py::array_t<Complex> values({B, T});
        targets.expect.push_back(values.mutable_data());
        // The list keeps a reference to the same array, so the pointer stored above stays valid
        // after the local handle goes.
        expect.append(values);
    }
    std::optional<py::array_t<Complex>> states;
    // The full states can dwarf the other results: B = 16, T = 100 and N = 50 take 80,000 complex
    // values, or 1.28 MB.
    if (store_states) {
        states.emplace(std::vector<py::ssize_t>{B, T, N});
        targets.states = states->mutable_data();
    }

    // Runs on the calling thread between steps; takes the lock back only for its call.
    const ensemble::Monitor check_in = [&monitor](double steps_done) {
        py::gil_scoped_acquire gil;
        // Throwing is the one way this callback ends a run, as it otherwise returns true. An
        // exception raised by the monitor itself travels the same way.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!monitor.is_none()) monitor(steps_done);
        return true;
    };
    const ensemble::Rk4Run run{H,  psi0.data(), psi0.shape(0), ex.data(),         ey.data(),
                               ex.shape(0), L,  dt,            saves, norm_growth_limit, threads};
    {
        // Locals are destroyed in reverse order, so the recorder goes first and the lock is
        // retaken last, also when an exception leaves the block. Code in this scope must not touch
        // Python objects except through check_in.
        py::gil_scoped_release released;
        ensemble::SaveRecorder recorder(operators, N, B, T, targets, threads);
        ensemble::propagate_rk4(run, recorder, check_in);
    }
    return py::make_tuple(final_state, norms, expect,
                          states ? py::object(*states) : py::object(py::none()));
}

}  // namespace

// The argument names are matched to the C++ parameters by position, so both lists must change
// together. None has a default, so a caller must pass them all.
void register_propagation(py::module_& m) {
    m.def("propagate_rk4", &propagate_rk4, R"doc(
Classic RK4 for a batch of B members on the half-step grid.

psi0: complex128 (Bs, N); ex, ey: float64 (Bf, L), L odd, steps = (L - 1) // 2, step s reads
samples 2s, 2s+1, 2s+2; B = max(Bs, Bf), each 1 or B. save_steps: int64 (T,), strictly
increasing from 0 to steps. observables: list of SparseOperator. monitor: None or a callable
given the steps done, called about every 0.1 s with the interpreter lock held. Stops with
FloatingPointError when a member's norm exceeds (1 + norm_growth_limit) times its initial norm
or is not finite.

Returns (final_state (B, N), norms (B, T), expect: list of complex128 (B, T) <psi|O|psi>,
states (B, T, N) or None).
)doc",
          py::arg("hamiltonian"), py::arg("psi0"), py::arg("ex"), py::arg("ey"), py::arg("dt"),
          py::arg("save_steps"), py::arg("observables"), py::arg("store_states"),
          py::arg("threads"), py::arg("monitor"), py::arg("norm_growth_limit"));
}

}  // namespace excitation_trelvane::engine_bindings
