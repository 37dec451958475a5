// The adaptive driver's parts, shared by the files that implement it: the member groups and
// their stage vectors, the interaction frame, the stage slots, and the driver itself (its steps
// in driver.cpp, its attempts in attempts.cpp, its save points inside steps in
// interpolated_saves.cpp). Internal to the DOP853 driver.
#pragma once

#include <optional>
#include <vector>

#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/storage.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "dop853/adaptive_steps.hpp"
#include "dop853/dop853.hpp"
#include "dop853/step_limits.hpp"
#include "dop853/tableau.hpp"
#include "saves/save_recorder.hpp"

namespace trelvanic::ensemble {

// Members are stepped in groups of their own storage, so that the stage vectors of a group stay
// close to a core through the twelve stages of an attempt (every stage reads up to ten earlier
// ones): all members where they fit in 2 MiB, lane groups otherwise (adaptive_member_groups).
// A group: members [first, first + count) of the run: their state, its successor and the first stage,
// two planes of N * count doubles each, and the sums over their amplitudes. With dense output,
// also the first stage of the step before and the seven interpolation coefficients of the last
// step (their partial sums until it is accepted).
struct MemberGroup {
    MemberGroup(Index N, Index first_member, Index members, bool dense)
        : first(first_member),
          count(members),
          length(2 * N * members),
          y(length),
          y_next(length),
          k0(length),
          k0_previous(dense ? length : 0),
          interpolant(dense ? dop853::kDenseTerms * length : 0),
          sums(N, members) {}
    double* coefficient(int o) { return interpolant.data() + o * length; }
    Index first, count, length;
    // Kept, uninitialised storage, as RK4's: every value is written before it is read.
    AlignedDoubles y, y_next, k0, k0_previous, interpolant;
    adaptive::MemberSums sums;
};

// One thread's stage argument and stages k1 .. k11, for groups of up to `members` members.
class StageVectors {
  public:
    StageVectors(Index N, Index members) : length_(2 * N * members), data_(kStages * length_) {}
    double* argument() { return data_.data(); }
    double* stage(int s) { return data_.data() + s * length_; }

  private:
    static constexpr int kStages = dop853::kStages;
    Index length_;
    AlignedDoubles data_;  // kept and uninitialised, as the groups' vectors
};

// In the interaction picture: H without the real part D of its diagonal, which the products
// use, and the phases of D. Otherwise no coupling and no energies.
struct InteractionFrame {
    std::optional<PreparedHamiltonian> coupling;
    adaptive::EnergyPhases diagonal_phases;
};

// Stage slots: 0 .. 11 for the stages of an attempt, 12 .. 14 for the dense stages.
constexpr int kSlots = dop853::kStages + dop853::kDenseStages;
constexpr int kFirstDenseSlot = dop853::kStages;
static_assert(dop853::kC[dop853::kStages - 1] == 1.0, "the last stage is at the end of the step");

// One run of propagate_dop853 on a checked Dop853Run: the member groups and their work space,
// the field values and phases of the stage slots, and the steps from 0 to t_end.
class Dop853Driver {
  public:
    Dop853Driver(const Dop853Run& run, SaveRecorder& recorder);
    StepCounts propagate(const Monitor& monitor);

  private:
    BatchRef batch(const MemberGroup& group, double* v) const {
        return BatchRef{N_, group.count, v, v + N_ * group.count};
    }
    // The phases of stage slot s: exp(-i D c_s step), real parts, then the imaginary parts.
    RowPhases phases_of(int s) {
        double* re = stage_phases_.data() + 2 * s * N_;
        return RowPhases{re, re + N_};
    }
    void record(Index save_index);
    void record_saves_up_to(double t);
    void finish();

    void evaluate_field(int s, double t);
    void set_phases(int first, const double* taus, int count);
    void derivative(MemberGroup& group, int s, const double* x, double* out);
    void argument(MemberGroup& group, int s, const double* base, const double* const* terms,
                  const double* coefs, int used, double* out, const double* next_coefs = nullptr,
                  double* partial = nullptr);
    void first_stages(double t);

    void initial_norms();
    double initial_step();
    void attempt(MemberGroup& group, StageVectors& w, double step, bool interpolate);
    void attempt_all(double t, double step, bool interpolate);
    double largest_error() const;
    Index largest_error_member() const;
    void check_norms(double t_new) const;
    void interpolant(MemberGroup& group, StageVectors& w, double step);
    void interpolate_all(double t_start, double step);
    void record_inside(double t_start, double step, double t_stop);
    struct SaveItem {
        Index group;
        int first, end;  // save points of the chunk
    };
    void record_item(const SaveItem& item, Index chunk_start, const double* thetas, int thread);
    void record_shared(Index chunk_start, int saves, const double* thetas);

    const Dop853Run& run_;
    SaveRecorder& recorder_;
    const SplineField& field_;
    const std::vector<double>& save_times_;
    const Index N_, B_, T_;
    const double t_end_;
    // Save times strictly inside the run are read from the interpolant of the step holding them.
    const bool dense_;
    const int threads_;

    const StepLimits limits_;
    const InteractionFrame frame_;
    const bool rotating_;
    const PreparedHamiltonian& product_H_;
    // The phases of slot s at stage_phases_[2 s N, (2 s + 1) N) (real parts), then the
    // imaginary parts.
    std::vector<double> stage_phases_;
    // The save points of a chunk inside a step, and their phases exp(-i D (t_save - t)): those
    // of save point j at [2 j N, (2 j + 1) N) (real parts), then the imaginary parts.
    int save_chunk_;
    std::vector<double> save_phases_;

    std::vector<MemberGroup> groups_;
    int team_;
    int kernel_threads_;
    std::vector<StageVectors> work_;
    // For each group, the rows its last interpolant is not zero in, as ranges [begin, end)
    // (every row where the states are kept); for each thread, its recorder's work space and a
    // buffer of evaluated save points; the save work of one chunk.
    std::vector<std::vector<Index>> supports_;
    std::vector<SaveRecorder::Workspace> save_spaces_;
    std::vector<std::vector<double>> save_buffers_;
    std::vector<SaveItem> save_items_;

    // Control values of every member at the times of the stage slots, evaluated before the
    // groups share them out: values_[(s * K + k) * count + f] for slot s, control k and field
    // member f.
    Index slot_values_;
    std::vector<double> values_;
    // With a shared field and several groups, the values of H at every stored position for
    // each slot: the groups share the step, so these are formed once in evaluate_field instead
    // of once per group (tuning::kFormedBudgetDoubles). formed_[s * 2 nnz ..]: slot s, re and im
    // interleaved. Kept storage, as the groups' vectors: every value is written before use.
    std::optional<AlignedDoubles> formed_;

    std::vector<double> error_, norm2_, norm0_;
    Index next_save_ = 0;
    StepCounts stats_;
};

}  // namespace trelvanic::ensemble
