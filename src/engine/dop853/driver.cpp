// The adaptive DOP853 driver: step-size control shared by the batch, landing on save times.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dop853/dop853.hpp"
#include "dop853/adaptive_steps.hpp"
#include "dop853/tableau.hpp"
#include "core/member_groups.hpp"
#include "core/parallel_for.hpp"
#include "kernels/row_kernels.hpp"
#include "dop853/step_limits.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble {

namespace {

// Step-size control: the new step is h * clamp(kSafety * error^(-1/8)), growing at most by
// kMaxFactor and shrinking at most by kMinFactor per attempt; right after a rejection it may not
// grow. A step reaching within 1 % of the end of the run is stretched to end it.
constexpr double kSafety = 0.9;
constexpr double kMinFactor = 0.2;
constexpr double kMaxFactor = 10.0;
constexpr double kExponent = -1.0 / (dop853::kErrorOrder + 1);
constexpr double kLandingReach = 1.01;
// A step smaller than this many spacings of the floating-point numbers at t cannot be
// resolved (as in SciPy's solvers).
constexpr double kMinStepSpacings = 10.0;
// A step may hold couplings whose integral of sum_k |u_k| ||V_k|| is at most this share of
// what the error norm accepts, whatever its length (negligible_integral).
constexpr double kNegligibleShare = 0.1;

double smallest_step(double t) {
    return kMinStepSpacings * (std::nextafter(t, HUGE_VAL) - t);
}
// Steps below this many ulps of the run's length are taken (a tiny first step grows tenfold
// per step), but a run whose attempts stay there this many times in a row would need more
// than 1e14 steps to end, and is refused instead.
constexpr double kTinyStepUlps = 10.0;
constexpr int kTinyAttempts = 1000;

double step_factor(double error) {
    if (error == 0.0) return kMaxFactor;
    return std::clamp(kSafety * std::pow(error, kExponent), kMinFactor, kMaxFactor);
}


// Members are stepped in groups of their own storage, so that the stage vectors of a group stay
// close to a core through the twelve stages of an attempt (every stage reads up to ten earlier
// ones): all members where they fit in 2 MiB, lane groups otherwise (adaptive_member_groups).

// Save points inside one step are evaluated in chunks of up to kMaxDenseSaves, fewer where
// their phases (2 N doubles each) would take more than kSavePhaseDoubles (at least one), a
// group's members at as many of them at once as fill kSaveBufferDoubles (at least one): the
// buffer stays in a core's L2 cache from the interpolation to the sums.
constexpr int kMaxDenseSaves = 64;
constexpr Index kSavePhaseDoubles = Index{1} << 21;
constexpr Index kSaveBufferDoubles = Index{1} << 16;
// Save work of fewer amplitudes (rows times members times save points) than this stays on the
// calling thread: waking the team would cost more than it saves. The team has just run the
// step's stages, so it wakes fast: 8k amplitudes take about 50 us to interpolate and reduce.
constexpr Index kParallelSaveAmplitudes = Index{1} << 13;

// A shared field's values of H for every stage slot, formed once for all groups, where they
// take at most 64 MiB (beyond, each group forms them chunk by chunk).
constexpr Index kFormedBudgetDoubles = Index{1} << 23;

// A single group shares each stage's rows among the threads from this many amplitudes on;
// below it, starting the threads costs more than they save.
constexpr Index kParallelAmplitudes = 8192;

// Members [first, first + count) of the run: their state, its successor and the first stage,
// two planes of N * count doubles each, and the sums over their amplitudes. With dense output,
// also the first stage of the step before and the seven interpolation coefficients of the last
// step (their partial sums until it is accepted).
struct MemberGroup {
    MemberGroup(Index N, Index first_member, Index members, bool dense)
        : first(first_member),
          count(members),
          length(2 * N * members),
          y(static_cast<std::size_t>(length)),
          y_next(static_cast<std::size_t>(length)),
          k0(static_cast<std::size_t>(length)),
          k0_previous(dense ? static_cast<std::size_t>(length) : 0),
          interpolant(dense ? static_cast<std::size_t>(dop853::kDenseTerms * length) : 0),
          sums(N, members) {}
    double* coefficient(int o) { return interpolant.data() + o * length; }
    Index first, count, length;
    std::vector<double> y, y_next, k0, k0_previous, interpolant;
    adaptive::MemberSums sums;
};

// One thread's stage argument and stages k1 .. k11, for groups of up to `members` members.
class StageVectors {
  public:
    StageVectors(Index N, Index members)
        : length_(2 * N * members), data_(static_cast<std::size_t>(kStages * length_)) {}
    double* argument() { return data_.data(); }
    double* stage(int s) { return data_.data() + s * length_; }

  private:
    static constexpr int kStages = dop853::kStages;
    Index length_;
    std::vector<double> data_;
};

void check_run(const Dop853Run& run, Index B) {
    check_batch_sizes(run.state_count, run.field.count, B);
    if (run.field.controls != run.H.controls()) {
        throw std::invalid_argument("the field must hold one spline per control term");
    }
    if (!(run.t_end >= 0.0) || !std::isfinite(run.t_end)) {
        throw std::invalid_argument("the end time must be finite and >= 0");
    }
    if (run.field.pieces == 0 && run.t_end > 0.0) {
        throw std::invalid_argument("a field without pieces allows only the end time 0");
    }
    const std::vector<double>& times = run.save_times;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!(times[i] >= 0.0 && times[i] <= run.t_end) || (i > 0 && !(times[i] > times[i - 1]))) {
            throw std::invalid_argument("save times must increase strictly within [0, t_end]");
        }
    }
}

// The integral of the couplings' strength that a step may hold unseen. It changes a state by
// at most that share of its norm |psi| (conserved), which the error norm, a root mean square
// of the change over atol + rtol |y| per amplitude, accepts as long as the share is below rtol
// and the change, were it all in one empty amplitude, below atol sqrt(N).
double negligible_integral(const Dop853Run& run) {
    const Index N = run.H.dimension();
    double largest = 0.0;
    for (Index b = 0; b < run.state_count; ++b) {
        double sum = 0.0;
        for (Index n = 0; n < N; ++n) sum += std::norm(run.psi0[b * N + n]);
        largest = std::max(largest, std::sqrt(sum));
    }
    const double absolute = run.atol * std::sqrt(static_cast<double>(N)) / largest;
    return kNegligibleShare * (largest > 0.0 ? std::min(run.rtol, absolute) : run.rtol);
}

// In the interaction picture: H without the real part D of its diagonal, which the products
// use, and the phases of D. Otherwise no coupling and no energies.
struct InteractionFrame {
    std::optional<PreparedHamiltonian> coupling;
    adaptive::EnergyPhases diagonal_phases;
};

InteractionFrame interaction_frame(const Dop853Run& run) {
    std::vector<double> energies;
    std::optional<PreparedHamiltonian> coupling;
    if (run.interaction_picture) coupling.emplace(without_real_diagonal(run.H, energies));
    return InteractionFrame{std::move(coupling), adaptive::EnergyPhases(std::move(energies))};
}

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
    // of once per group (kFormedBudgetDoubles). formed_[s * 2 nnz ..]: slot s, re and im
    // interleaved. Kept storage, as the groups' vectors: every value is written before use.
    std::optional<AlignedDoubles> formed_;

    std::vector<double> error_, norm2_, norm0_;
    Index next_save_ = 0;
    StepCounts stats_;
};

Dop853Driver::Dop853Driver(const Dop853Run& run, SaveRecorder& recorder)
    : run_(run),
      recorder_(recorder),
      field_(run.field),
      save_times_(run.save_times),
      N_(run.H.dimension()),
      B_(std::max(run.state_count, run.field.count)),
      T_(static_cast<Index>(run.save_times.size())),
      t_end_(run.t_end),
      dense_(std::any_of(save_times_.begin(), save_times_.end(),
                         [this](double s) { return s > 0.0 && s < t_end_; })),
      threads_(usable_threads(std::max(run.threads, 1))),
      limits_(run.H, run.field, negligible_integral(run), run.max_step),
      frame_(interaction_frame(run)),
      rotating_(frame_.coupling.has_value()),
      product_H_(rotating_ ? *frame_.coupling : run.H),
      stage_phases_(rotating_ ? static_cast<std::size_t>(2 * kSlots * N_) : 0),
      save_chunk_(static_cast<int>(
          std::clamp<Index>(kSavePhaseDoubles / std::max<Index>(2 * N_, 1), 1, kMaxDenseSaves))),
      save_phases_(rotating_ && dense_ ? static_cast<std::size_t>(2 * save_chunk_ * N_) : 0),
      slot_values_(field_.controls * field_.count),
      values_(static_cast<std::size_t>(kSlots * slot_values_)),
      error_(static_cast<std::size_t>(B_)),
      norm2_(static_cast<std::size_t>(B_)),
      norm0_(static_cast<std::size_t>(B_)) {
    // Several groups: each thread takes whole groups and runs their kernels on its own; with a
    // lane group of members for every thread, there is at least one group per thread. One
    // group: the kernels share out its rows, where a stage has enough of them to pay for it.
    const MemberGroups split = adaptive_member_groups(N_, B_, threads_, lane_members());
    const Index count = split.count;
    groups_.reserve(static_cast<std::size_t>(count));
    for (Index g = 0; g < count; ++g) {
        groups_.emplace_back(N_, split.first(g), split.members(g), dense_);
    }
    team_ = count > 1 ? static_cast<int>(std::min<Index>(threads_, count)) : 1;
    const Index formed_size = 2 * kSlots * product_H_.nnz();
    if (count > 1 && field_.count == 1 && formed_size <= kFormedBudgetDoubles) {
        formed_.emplace(formed_size);
    }
    if (dense_) supports_.assign(static_cast<std::size_t>(count), {0, N_});
    save_spaces_.resize(static_cast<std::size_t>(threads_));
    save_buffers_.resize(dense_ ? static_cast<std::size_t>(threads_) : 0);
    kernel_threads_ = count == 1 && N_ * B_ >= kParallelAmplitudes ? threads_ : 1;
    for (int t = 0; t < team_; ++t) work_.emplace_back(N_, split.largest());

    for (MemberGroup& group : groups_) {
        const bool shared_state = run.state_count == 1;
        load_members(run.psi0 + (shared_state ? 0 : group.first * N_),
                     shared_state ? 1 : group.count, batch(group, group.y.data()));
    }
}

// The current state of every group at a save point: a single group shares out its rows (the
// recorder decides whether that pays), several groups are recorded a group per thread on the
// team of the steps.
void Dop853Driver::record(Index save_index) {
    if (groups_.size() == 1) {
        MemberGroup& group = groups_.front();
        recorder_.record(save_index, batch(group, group.y.data()), group.first, group.count);
        return;
    }
    parallel_for(static_cast<Index>(groups_.size()), team_, [&](Index g, int thread) {
        MemberGroup& group = groups_[static_cast<std::size_t>(g)];
        SaveRecorder::Workspace& space = save_spaces_[static_cast<std::size_t>(thread)];
        recorder_.hold_all_rows(space);
        recorder_.record_rows(save_index, batch(group, group.y.data()), group.first, group.count,
                              space);
    });
}

// The save points up to and including t, which are the current state.
void Dop853Driver::record_saves_up_to(double t) {
    while (next_save_ < T_ && save_times_[static_cast<std::size_t>(next_save_)] <= t) {
        record(next_save_++);
    }
}

void Dop853Driver::finish() {
    for (MemberGroup& group : groups_) {
        recorder_.finish(batch(group, group.y.data()), group.first, group.count);
    }
}

void Dop853Driver::evaluate_field(int s, double t) {
    adaptive::evaluate_spline(field_, t, values_.data() + s * slot_values_);
    if (formed_) {
        const Index nnz = product_H_.nnz();
        kernels::form_values(product_H_, FieldAt{values_.data() + s * slot_values_, 1, 1},
                             formed_->data() + 2 * s * nnz, 0, nnz);
    }
}

// The phases of slots [first, first + count) at the times taus[0 .. count) into the step,
// computed by the whole team.
void Dop853Driver::set_phases(int first, const double* taus, int count) {
    double* re[kSlots];
    double* im[kSlots];
    for (int j = 0; j < count; ++j) {
        re[j] = stage_phases_.data() + 2 * (first + j) * N_;
        im[j] = re[j] + N_;
    }
    frame_.diagonal_phases.at(taus, re, im, count, threads_);
}

// out = -i H x for a group, with the field values of stage slot s (in the interaction
// picture: conj(q_s) o (-i (H - D) x), q_s the phases of slot s, none for slot 0).
void Dop853Driver::derivative(MemberGroup& group, int s, const double* x, double* out) {
    const Index field_count = field_.count;
    const bool own = field_count > 1;
    const Index offset = s * slot_values_ + (own ? group.first : 0);
    const RowPhases phases = rotating_ ? phases_of(s) : RowPhases{};
    // A group of one member passes its own values as a field of count 1, which the
    // batch-of-one kernels read as member 0: the offset already points at its member.
    const FieldAt at{values_.data() + offset, field_count, own ? group.count : 1};
    const double* formed = formed_ ? formed_->data() + 2 * s * product_H_.nnz() : nullptr;
    apply_minus_i_h(product_H_, at, ConstBatchRef{N_, group.count, x, x + N_ * group.count},
                    batch(group, out), kernel_threads_, rotating_ && s > 0 ? &phases : nullptr,
                    formed);
}

// out = base + sum_j coefs[j] terms[j], rotated by the phases of slot s in the interaction
// picture: the argument of stage s. With `partial`, also the unrotated sum of next_coefs[j]
// terms[j].
void Dop853Driver::argument(MemberGroup& group, int s, const double* base,
                            const double* const* terms, const double* coefs, int used,
                            double* out, const double* next_coefs, double* partial) {
    if (rotating_) {
        adaptive::combine_rotated(base, terms, coefs, used, phases_of(s), out, N_, group.count,
                                  kernel_threads_, next_coefs, partial);
    } else {
        adaptive::combine(base, terms, coefs, used, out, group.length, kernel_threads_,
                          next_coefs, partial);
    }
}

// The first stage of the next step, at the current point, for every group.
void Dop853Driver::first_stages(double t) {
    evaluate_field(0, t);
    parallel_for(static_cast<Index>(groups_.size()), team_, [&](Index g, int) {
        MemberGroup& group = groups_[static_cast<std::size_t>(g)];
        derivative(group, 0, group.y.data(), group.k0.data());
    });
    ++stats_.h_applications;
}

void Dop853Driver::initial_norms() {
    for (MemberGroup& group : groups_) {
        group.sums.scaled_squares(group.y.data(), group.y.data(), 0.0, 1.0,
                                  norm0_.data() + group.first, kernel_threads_);
    }
    for (double& n : norm0_) n = std::sqrt(n);
}

// Initial step (after Hairer, Norsett & Wanner, II.4): the smallest over members of a step
// that changes the state by about 1 % of its scale, a hundred times that, and one whose
// estimate of the higher derivatives meets the tolerance. Everything is measured in units of
// the run's length, with the scale a of each member's state, its rate f = |y'| / a and the
// rate g = sqrt(|y''| / a) of its derivative, so that the first step scales with the problem's
// units of time (H s, t / s give step / s) and no absolute threshold enters: where the state
// does not move (f = g = 0) nothing bounds the step but the run and the step limits. Needs the
// first stages at 0.
double Dop853Driver::initial_step() {
    const Index N = N_, B = B_;
    const double t_end = t_end_;
    std::vector<double> d0(static_cast<std::size_t>(B)), d1(d0.size()), d2(d0.size());
    for (MemberGroup& group : groups_) {
        group.sums.scaled_squares(group.y.data(), group.y.data(), run_.rtol, run_.atol,
                                  d0.data() + group.first, kernel_threads_);
        group.sums.scaled_squares(group.k0.data(), group.y.data(), run_.rtol, run_.atol,
                                  d1.data() + group.first, kernel_threads_, t_end);
    }
    // The derivatives' squares are summed times t_end, in units of the run's length (which
    // also keeps them finite for a Hamiltonian of any scale).
    double h0 = 1.0;
    for (Index b = 0; b < B; ++b) {
        const double a = std::sqrt(d0[b] / N), f = std::sqrt(d1[b] / N);
        if (a > 0.0 && f > 0.0) h0 = std::min(h0, 0.01 * a / f);
    }
    // The Euler probe stays where the step limits allow: a strong field further on says
    // nothing of the first step.
    const double euler = limits_.largest_step(0.0, h0 * t_end);
    h0 = euler / t_end;
    evaluate_field(1, euler);
    if (rotating_) set_phases(1, &euler, 1);
    for (MemberGroup& group : groups_) {
        // The Euler step to h0 goes into y_next, its derivative into the first stage slot.
        StageVectors& w = work_.front();
        const double* f0 = group.k0.data();
        argument(group, 1, group.y.data(), &f0, &euler, 1, group.y_next.data());
        derivative(group, 1, group.y_next.data(), w.stage(1));
        const double minus_one = -1.0;
        adaptive::combine(w.stage(1), &f0, &minus_one, 1, group.y_next.data(), group.length,
                          kernel_threads_);
        group.sums.scaled_squares(group.y_next.data(), group.y.data(), run_.rtol, run_.atol,
                                  d2.data() + group.first, kernel_threads_, t_end);
    }
    ++stats_.h_applications;
    // The step h1 with a (h1 max(f, g))^8 = 0.01, in logarithms: a derivative of a
    // Hamiltonian at the scale of ~1e150 would overflow.
    double h = std::min(100.0 * h0, 1.0);
    for (Index b = 0; b < B; ++b) {
        if (!(d0[b] > 0.0)) continue;  // a zero member bounds nothing
        const double log_a = 0.5 * std::log(d0[b] / N);
        const double log_f = 0.5 * std::log(d1[b] / N) - log_a;
        const double log_g = 0.5 * (0.5 * std::log(d2[b] / N) - std::log(h0) - log_a);
        const double log_h1 = (std::log(0.01) - log_a) / (dop853::kErrorOrder + 1) -
                              std::max(log_f, log_g);
        h = std::min(h, std::exp(log_h1));
    }
    return h * t_end;
}

// One attempt of a step of size `step` from t for a group: stages 1 .. 11 on the thread's stage
// vectors, then the candidate state in y_next with its members' error norms and squared norms;
// with `interpolate`, also the partial sums of the step's interpolant. The argument pass of a
// paired stage s also sums stage s + 1's terms over the same stages, into the slot of stage
// s + 1, which its product overwrites only after that stage's argument has read the sum.
void Dop853Driver::attempt(MemberGroup& group, StageVectors& w, double step, bool interpolate) {
    using dop853::kStages;
    double coefs[kStages], next_coefs[kStages];
    const double* terms[kStages];
    auto stage = [&](int j) { return j == 0 ? group.k0.data() : w.stage(j); };
    for (int s = 1; s < kStages; ++s) {
        const bool paired = dop853::kPairedWithNext[s];
        int used = 0;
        if (dop853::kPairedWithNext[s - 1]) {
            coefs[used] = 1.0;
            terms[used++] = w.stage(s);
            coefs[used] = step * dop853::kA[s][s - 1];
            terms[used++] = stage(s - 1);
        } else {
            for (int j = 0; j < s; ++j) {
                if (dop853::kA[s][j] == 0.0) continue;
                coefs[used] = step * dop853::kA[s][j];
                if (paired) next_coefs[used] = step * dop853::kA[s + 1][j];
                terms[used++] = stage(j);
            }
        }
        argument(group, s, group.y.data(), terms, coefs, used, w.argument(),
                 paired ? next_coefs : nullptr, paired ? w.stage(s + 1) : nullptr);
        derivative(group, s, w.argument(), w.stage(s));
    }
    const double* k[kStages];
    for (int j = 0; j < kStages; ++j) k[j] = stage(j);
    if (interpolate) {
        double* partial[dop853::kDenseTerms];
        for (int o = 0; o < dop853::kDenseTerms; ++o) partial[o] = group.coefficient(o);
        adaptive::dense_partials(k, partial, group.length, kernel_threads_);
    }
    // In the interaction picture the new state is rotated back by exp(-i D step), the phases of
    // the last stage.
    const RowPhases back = rotating_ ? phases_of(kStages - 1) : RowPhases{};
    adaptive::finish_step(group.y.data(), k, step, run_.rtol, run_.atol, group.y_next.data(),
                          error_.data() + group.first, norm2_.data() + group.first, group.sums,
                          kernel_threads_, rotating_ ? &back : nullptr);
}

// An attempt of a step of size `step` from t for every group, the field values and phases of
// its stages first.
void Dop853Driver::attempt_all(double t, double step, bool interpolate) {
    using dop853::kStages;
    double taus[kStages - 1];
    for (int s = 1; s < kStages; ++s) {
        evaluate_field(s, t + dop853::kC[s] * step);
        taus[s - 1] = dop853::kC[s] * step;
    }
    if (rotating_) set_phases(1, taus, kStages - 1);
    parallel_for(static_cast<Index>(groups_.size()), team_, [&](Index g, int thread) {
        attempt(groups_[static_cast<std::size_t>(g)], work_[static_cast<std::size_t>(thread)],
                step, interpolate);
    });
    stats_.h_applications += kStages - 1;
}

// The largest error norm over members; one that is not a number fails the step like an
// infinite error.
double Dop853Driver::largest_error() const {
    double largest = 0.0;
    for (Index b = 0; b < B_; ++b) {
        largest = std::isnan(error_[b]) ? HUGE_VAL : std::max(largest, error_[b]);
    }
    return largest;
}

// The member of the largest error norm (a NaN counts as the largest), the first of equals.
Index Dop853Driver::largest_error_member() const {
    Index member = 0;
    double largest = -1.0;
    for (Index b = 0; b < B_; ++b) {
        const double e = std::isnan(error_[b]) ? HUGE_VAL : error_[b];
        if (e > largest) {
            largest = e;
            member = b;
        }
    }
    return member;
}

// Throws NormOutOfBounds when a member's norm after the step to t_new is not finite or left its
// bounds.
void Dop853Driver::check_norms(double t_new) const {
    const bool bounded_below = run_.norm_bound < 1.0;
    for (Index b = 0; b < B_; ++b) {
        const double norm = std::sqrt(norm2_[b]);
        const double upper = (1.0 + run_.norm_bound) * norm0_[b];
        if (!std::isfinite(norm) || (std::isfinite(run_.norm_bound) && norm > upper)) {
            throw NormOutOfBounds(b, t_new, norm, norm0_[b], upper);
        }
        const double lower = (1.0 - run_.norm_bound) * norm0_[b];
        if (bounded_below && norm < lower) throw NormOutOfBounds(b, t_new, norm, norm0_[b], lower);
    }
}

// The interpolant of an accepted step of size `step` for a group, once its end state (y), its
// start (y_next), and both end derivatives (k0_previous, k0) are in place: the three dense
// stages on the thread's stage vectors, then the coefficients. In the interaction picture the
// interpolant carries exp(i D tau) psi(t + tau) like the stages, so the end state and
// derivative are first rotated into that frame.
void Dop853Driver::interpolant(MemberGroup& group, StageVectors& w, double step) {
    using dop853::kDenseStages;
    using dop853::kStages;
    const double* y0 = group.y_next.data();
    const double* y1 = group.y.data();
    const double* f1 = group.k0.data();
    if (rotating_) {
        const RowPhases end_phases = phases_of(kStages - 1);
        adaptive::rotate_rows(group.y.data(), end_phases, true, w.stage(4), N_, group.count,
                              kernel_threads_);
        adaptive::rotate_rows(group.k0.data(), end_phases, true, w.stage(5), N_, group.count,
                              kernel_threads_);
        y1 = w.stage(4);
        f1 = w.stage(5);
    }
    const double* dense_stage[kDenseStages];
    for (int d = 0; d < kDenseStages; ++d) {
        // Stage 13 + d from its partial sum over stages 0 .. 11, stage 12 (f1) and the dense
        // stages before it.
        const int row = d;
        const double* terms[2 + kDenseStages] = {group.coefficient(row), f1};
        double coefs[2 + kDenseStages] = {step, step * dop853::kDenseA[row][kStages]};
        int used = 2;
        for (int e = 0; e < d; ++e) {
            coefs[used] = step * dop853::kDenseA[row][kStages + 1 + e];
            terms[used++] = dense_stage[e];
        }
        const int slot = kFirstDenseSlot + d;
        argument(group, slot, y0, terms, coefs, used, w.argument());
        derivative(group, slot, w.argument(), w.stage(1 + d));
        dense_stage[d] = w.stage(1 + d);
    }
    double* partial[dop853::kDenseTerms];
    for (int o = 0; o < dop853::kDenseTerms; ++o) partial[o] = group.coefficient(o);
    adaptive::dense_coefficients(y0, y1, group.k0_previous.data(), f1, dense_stage[0],
                                 dense_stage[1], dense_stage[2], step, partial, group.length,
                                 kernel_threads_);
}

// The interpolant of the step of size `step` from t_start just accepted, for every group, the
// field values and phases of its dense stages first.
void Dop853Driver::interpolate_all(double t_start, double step) {
    using dop853::kDenseStages;
    double dense_taus[kDenseStages];
    for (int d = 0; d < kDenseStages; ++d) {
        const double c = dop853::kDenseC[d];
        evaluate_field(kFirstDenseSlot + d, t_start + c * step);
        dense_taus[d] = c * step;
    }
    if (rotating_) set_phases(kFirstDenseSlot, dense_taus, kDenseStages);
    const bool every_row = recorder_.keeps_states();
    parallel_for(static_cast<Index>(groups_.size()), team_, [&](Index g, int thread) {
        MemberGroup& group = groups_[static_cast<std::size_t>(g)];
        interpolant(group, work_[static_cast<std::size_t>(thread)], step);
        // The rows the save points need, found while the coefficients are in cache.
        if (every_row) return;
        const double* F[dop853::kDenseTerms];
        for (int o = 0; o < dop853::kDenseTerms; ++o) F[o] = group.coefficient(o);
        adaptive::dense_support(group.y_next.data(), F, N_, group.count,
                                supports_[static_cast<std::size_t>(g)]);
    });
    stats_.h_applications += kDenseStages;
}

// Records the save points in (t - step, t) of the step just accepted from its interpolant,
// save_chunk_ at a time: their phases on the team, then, a group's members at a few of them
// on one thread (save items), the interpolant's rows where it is not zero, rotated back, into
// the thread's buffer, each block of rows' coefficients read once for all of them, and the
// buffer reduced while it is in cache. Items go to the team's threads in a fixed order, and each
// save point's sums are formed by one thread in the recorder's fixed order: the bits do not
// depend on the team.
void Dop853Driver::record_inside(double t_start, double step, double t_stop) {
    const Index N = N_;
    Index end = next_save_;
    while (end < T_ && save_times_[static_cast<std::size_t>(end)] < t_stop) ++end;
    double thetas[kMaxDenseSaves];
    double taus[kMaxDenseSaves];
    for (Index chunk = next_save_; chunk < end; chunk += save_chunk_) {
        const int saves = static_cast<int>(std::min<Index>(save_chunk_, end - chunk));
        for (int j = 0; j < saves; ++j) {
            taus[j] = save_times_[static_cast<std::size_t>(chunk + j)] - t_start;
            thetas[j] = std::clamp(taus[j] / step, 0.0, 1.0);
        }
        if (rotating_) {
            double* re[kMaxDenseSaves];
            double* im[kMaxDenseSaves];
            for (int j = 0; j < saves; ++j) {
                re[j] = save_phases_.data() + 2 * j * N;
                im[j] = re[j] + N;
            }
            frame_.diagonal_phases.at(taus, re, im, saves, threads_);
        }
        if (kernel_threads_ > 1) {
            record_shared(chunk, saves, thetas);
            continue;
        }
        save_items_.clear();
        Index amplitudes = 0;
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            const std::vector<Index>& support = supports_[g];
            Index rows = 0;
            for (std::size_t i = 0; i < support.size(); i += 2) rows += support[i + 1] - support[i];
            const Index per_save = 2 * rows * groups_[g].count;
            const int fit = static_cast<int>(std::clamp<Index>(
                kSaveBufferDoubles / std::max<Index>(per_save, 1), 1, saves));
            for (int j = 0; j < saves; j += fit) {
                save_items_.push_back({static_cast<Index>(g), j, std::min(saves, j + fit)});
            }
            amplitudes += per_save / 2 * saves;
        }
        const int team = amplitudes >= kParallelSaveAmplitudes ? threads_ : 1;
        parallel_for(static_cast<Index>(save_items_.size()), team, [&](Index i, int thread) {
            record_item(save_items_[static_cast<std::size_t>(i)], chunk, thetas, thread);
        });
    }
    next_save_ = end;
}

// The save points [0, saves) of the chunk from chunk_start for a single group whose rows the
// team shares in the steps: one at a time, the team interpolating blocks of rows into one buffer
// and the recorder sharing out its chunks, so that no thread needs a buffer as large as the
// group of its own. Every row is recorded: such a group is rarely zero on many.
void Dop853Driver::record_shared(Index chunk_start, int saves, const double* thetas) {
    const Index N = N_;
    MemberGroup& group = groups_.front();
    const Index count = group.count;
    std::vector<double>& buffer = save_buffers_.front();
    if (buffer.size() < static_cast<std::size_t>(2 * N * count)) {
        buffer.resize(static_cast<std::size_t>(2 * N * count));
    }
    const double* F[dop853::kDenseTerms];
    for (int o = 0; o < dop853::kDenseTerms; ++o) F[o] = group.coefficient(o);
    const Index rows = std::max<Index>(1, 4096 / count);
    const Index blocks = (N + rows - 1) / rows;
    for (int j = 0; j < saves; ++j) {
        double* re = rotating_ ? save_phases_.data() + 2 * j * N : nullptr;
        const RowPhases phases{re, rotating_ ? re + N : nullptr};
        parallel_for(blocks, threads_, [&](Index b, int) {
            const Index range[2] = {b * rows, std::min(N, (b + 1) * rows)};
            double* out = buffer.data() + range[0] * count;
            adaptive::dense_values(group.y_next.data(), F, N, count, range, 1, thetas + j,
                                   rotating_ ? &phases : nullptr, 1, &out, N);
        });
        recorder_.record(chunk_start + j,
                         ConstBatchRef{N, count, buffer.data(), buffer.data() + N * count},
                         group.first, count);
    }
}

// One save item on the calling thread: the group's members at save points [first, end) of the
// chunk from chunk_start, on the rows of the group's support.
void Dop853Driver::record_item(const SaveItem& item, Index chunk_start, const double* thetas,
                               int thread) {
    const Index N = N_;
    MemberGroup& group = groups_[static_cast<std::size_t>(item.group)];
    const std::vector<Index>& support = supports_[static_cast<std::size_t>(item.group)];
    const Index ranges = static_cast<Index>(support.size()) / 2;
    Index rows = 0;
    for (Index i = 0; i < ranges; ++i) rows += support[2 * i + 1] - support[2 * i];
    SaveRecorder::Workspace& space = save_spaces_[static_cast<std::size_t>(thread)];
    if (rows == N) {
        recorder_.hold_all_rows(space);
    } else {
        recorder_.hold_rows(space, support.data(), ranges);
    }

    const int saves = item.end - item.first;
    const Index per_save = 2 * rows * group.count;
    std::vector<double>& buffer = save_buffers_[static_cast<std::size_t>(thread)];
    if (buffer.size() < static_cast<std::size_t>(saves * per_save)) {
        buffer.resize(static_cast<std::size_t>(saves * per_save));
    }
    double* out[kMaxDenseSaves];
    RowPhases phases[kMaxDenseSaves];
    for (int j = 0; j < saves; ++j) {
        out[j] = buffer.data() + j * per_save;
        double* re = rotating_ ? save_phases_.data() + 2 * (item.first + j) * N : nullptr;
        phases[j] = RowPhases{re, rotating_ ? re + N : nullptr};
    }
    const double* F[dop853::kDenseTerms];
    for (int o = 0; o < dop853::kDenseTerms; ++o) F[o] = group.coefficient(o);
    adaptive::dense_values(group.y_next.data(), F, N, group.count, support.data(), ranges,
                           thetas + item.first, rotating_ ? phases : nullptr, saves, out, rows);
    for (int j = 0; j < saves; ++j) {
        recorder_.record_rows(chunk_start + item.first + j,
                              ConstBatchRef{rows, group.count, out[j], out[j] + rows * group.count},
                              group.first, group.count, space);
    }
}

StepCounts Dop853Driver::propagate(const Monitor& monitor) {
    // Save points at the start.
    while (next_save_ < T_ && save_times_[static_cast<std::size_t>(next_save_)] == 0.0) {
        record(next_save_++);
    }
    if (t_end_ == 0.0) {
        finish();
        return stats_;
    }
    initial_norms();
    first_stages(0.0);
    double h = initial_step();

    MonitorPacer pacer(monitor);
    const double grid_step = 2.0 * field_.spacing;
    const double tiny_step = kTinyStepUlps * std::numeric_limits<double>::epsilon() * t_end_;
    int tiny_attempts = 0;
    double t = 0.0;
    bool just_rejected = false;
    Index setting_member = -1;  // the member of the largest error of the last rejection
    auto tolerance_unmet = [&](double step) {
        return StepSizeUnderflow(setting_member, t, step, run_.rtol, run_.atol, false);
    };
    while (t < t_end_) {
        if (!(h >= smallest_step(t))) throw tolerance_unmet(h);
        // The error proposes h, the step limits may shorten it; the last step is stretched or
        // shortened to end the run exactly, but never beyond the limits.
        const bool reaches = t + kLandingReach * h >= t_end_;
        const double wanted = reaches ? t_end_ - t : h;
        const double step = limits_.largest_step(t, wanted);
        const bool landing = (reaches && step == wanted) || t + step >= t_end_;
        const double t_new = landing ? t_end_ : t + step;
        tiny_attempts = step < tiny_step ? tiny_attempts + 1 : 0;
        if (!landing && (!(step >= smallest_step(t)) || tiny_attempts > kTinyAttempts)) {
            if (step < wanted) {
                throw StepSizeUnderflow(-1, t, step, run_.rtol, run_.atol, true);
            }
            throw tolerance_unmet(step);
        }
        const bool interpolate =
            dense_ && next_save_ < T_ && save_times_[static_cast<std::size_t>(next_save_)] < t_new;

        attempt_all(t, step, interpolate);
        const double largest = largest_error();
        if (largest < 1.0) {
            check_norms(t_new);
            double factor = step_factor(largest);
            if (just_rejected) factor = std::min(factor, 1.0);
            // A step shortened by the limits or to end the run keeps the size proposed before,
            // unless it had to shrink.
            h = (step < h && factor >= 1.0) ? std::max(h, step * factor) : step * factor;
            for (MemberGroup& group : groups_) std::swap(group.y, group.y_next);
            const double t_start = t;
            t = t_new;
            ++stats_.steps;
            just_rejected = false;
            // The derivative at the new point is the next step's first stage, and the end
            // derivative of the step's interpolant.
            if (interpolate) {
                for (MemberGroup& group : groups_) std::swap(group.k0, group.k0_previous);
            }
            if (t < t_end_ || interpolate) first_stages(t);
            if (interpolate) {
                interpolate_all(t_start, step);
                record_inside(t_start, step, t);
            }
            // A save point at the end of the step is the new state itself.
            record_saves_up_to(t);
        } else {
            h = step * step_factor(largest);
            setting_member = largest_error_member();
            ++stats_.rejected_steps;
            just_rejected = true;
        }
        pacer.poll(t / grid_step);
    }
    finish();
    return stats_;
}

}  // namespace

StepCounts propagate_dop853(const Dop853Run& run, SaveRecorder& recorder,
                               const Monitor& monitor) {
    check_run(run, std::max(run.state_count, run.field.count));
    return Dop853Driver(run, recorder).propagate(monitor);
}

}  // namespace trelvanic::ensemble
