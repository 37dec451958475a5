// The adaptive DOP853 driver: step-size control shared by the batch, landing on save times.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/member_groups.hpp"
#include "core/member_layout.hpp"
#include "core/parallel_for.hpp"
#include "core/thread_policy.hpp"
#include "dop853/driver.hpp"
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

InteractionFrame interaction_frame(const Dop853Run& run) {
    std::vector<double> energies;
    std::optional<PreparedHamiltonian> coupling;
    if (run.interaction_picture) coupling.emplace(without_real_diagonal(run.H, energies));
    return InteractionFrame{std::move(coupling), adaptive::EnergyPhases(std::move(energies))};
}

}  // namespace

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
      save_chunk_(static_cast<int>(std::clamp<Index>(
          tuning::kSavePhaseDoubles / std::max<Index>(2 * N_, 1), 1, tuning::kMaxDenseSaves))),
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
    if (count > 1 && field_.count == 1 && formed_size <= tuning::kFormedBudgetDoubles) {
        formed_.emplace(formed_size);
    }
    if (dense_) supports_.assign(static_cast<std::size_t>(count), {0, N_});
    save_spaces_.resize(static_cast<std::size_t>(threads_));
    save_buffers_.resize(dense_ ? static_cast<std::size_t>(threads_) : 0);
    kernel_threads_ = count == 1 && N_ * B_ >= tuning::kStageRowSharingAmplitudes ? threads_ : 1;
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

StepCounts propagate_dop853(const Dop853Run& run, SaveRecorder& recorder,
                               const Monitor& monitor) {
    check_run(run, std::max(run.state_count, run.field.count));
    return Dop853Driver(run, recorder).propagate(monitor);
}

}  // namespace trelvanic::ensemble
