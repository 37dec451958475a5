// What every propagate binding shares: checks of the common arguments, the thread count, the
// result arrays the save-point recorder writes into, the run without the interpreter lock whose
// monitor lets signals through, and the record a run returns.
#pragma once

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/thread_policy.hpp"
#include "core/types.hpp"
#include "saves/save_recorder.hpp"

namespace trelvanic::bindings {

// "(2, 3)", "(5,)": an array's shape as Python prints it.
std::string shape_text(const py::array& a);

// B from the state and field batch sizes, each 1 or B.
ensemble::Index batch_size(ensemble::Index Bs, ensemble::Index Bf);

// psi0 must be (B, N).
void check_state(const CArray<ensemble::Complex>& psi0, ensemble::Index N);

// RK4's controls must be (K, Bf, L) with K = H's controls and L odd (the half-step grid);
// returns L.
ensemble::Index check_rk4_controls(const CArray<double>& controls,
                                   const ensemble::PreparedHamiltonian& H);

// The count given (>= 1), or the engine's choice for this run where none is.
int thread_count(const std::optional<int>& threads, ensemble::Scheme scheme, ensemble::Index B,
                 const ensemble::PreparedHamiltonian& H);

// What a propagate binding returns: the arrays of RunOutputs, the run's counts and the thread
// count it ran with.
struct RunRecord {
    py::array_t<ensemble::Complex> final_state;  // (B, N)
    py::array_t<double> norms;                    // (B, T)
    py::list expect;                              // one complex (B, T) array per observable
    py::object states;                            // (B, T, N) or None
    ensemble::Index steps, rejected_steps, h_applications;
    int threads;
};

void register_run_record(py::module_& m);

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

// What every binding does after the checks of its own arguments: checks the monitor (None or
// callable) and the observables (operators of dimension N), in that order; allocates the
// results of B members at T save points; runs the engine without the interpreter lock, its save
// points recorded into those results, which record() hands back with the run's counts.
class RecordedRun {
  public:
    RecordedRun(ensemble::Index N, ensemble::Index B, ensemble::Index T,
                const py::object& observables, bool store_states, int threads,
                const py::object& monitor);

    // Returns propagate(recorder, monitor), called without the interpreter lock; the monitor
    // takes the lock back between steps to let signals through and report progress.
    template <class Propagate>
    auto operator()(Propagate propagate) {
        const ensemble::Monitor check_in = signal_checking_monitor(monitor_);
        py::gil_scoped_release released;
        ensemble::SaveRecorder recorder(operators_, N_, B_, T_, outputs_.targets, threads_);
        return propagate(recorder, check_in);
    }

    // The outputs with the run's counts.
    RunRecord record(const ensemble::StepCounts& counts) const;

  private:
    ensemble::Index N_, B_, T_;
    int threads_;
    const py::object& monitor_;
    std::vector<const ensemble::SparseOperator*> operators_;  // borrowed from the list's objects
    RunOutputs outputs_;
};

}  // namespace trelvanic::bindings
