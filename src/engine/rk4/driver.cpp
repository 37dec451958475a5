// The batched RK4 driver: splits the members into groups, runs the steps in segments of about
// 20 ms with one of the schedules of stepper.hpp, records the save points and polls the
// monitor between segments, and turns a norm that left its bounds into NormOutOfBounds.
#include <chrono>
#include <optional>

#include "core/member_groups.hpp"
#include "core/parallel_for.hpp"
#include "core/thread_policy.hpp"
#include "core/tuning.hpp"
#include "rk4/stepper.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble {

namespace {

void check_run(const Rk4Run& run, Index B) {
    const Index steps = (run.samples - 1) / 2;
    if (run.samples < 1 || run.samples % 2 == 0) {
        throw std::invalid_argument("the field must hold an odd number of samples");
    }
    check_batch_sizes(run.state_count, run.field_count, B);
    const std::vector<Index>& saves = run.save_steps;
    for (std::size_t i = 0; i < saves.size(); ++i) {
        if (saves[i] < 0 || saves[i] > steps || (i > 0 && saves[i] <= saves[i - 1])) {
            throw std::invalid_argument("save steps must increase strictly within [0, steps]");
        }
    }
}

}  // namespace

StepCounts propagate_rk4(const Rk4Run& run, SaveRecorder& recorder, const Monitor& monitor) {
    using namespace rk4;
    const Index B = std::max(run.state_count, run.field_count);
    check_run(run, B);
    const Index N = run.H.dimension();
    const Index steps = (run.samples - 1) / 2;
    const int threads = usable_threads(std::max(run.threads, 1));

    // Several groups: threads take whole groups, each with storage of its own, so that a
    // group's four state vectors stay in a core's cache from stage to stage; 16 members at
    // least, in whole lane groups. One group: threads split its rows.
    const MemberGroups split =
        member_groups(N, B, threads, 4, tuning::kRk4FewestGroupMembers, lane_members());
    const Index count = split.count;
    // A shared field's values are formed once per sample for every group and stage: a step's
    // middle stages share a sample, and its last sample is the next step's first (a batch of
    // one forms them in registers on its row slices instead).
    std::optional<SharedFieldValues> shared_values;
    if (B > 1 && run.field_count == 1) shared_values.emplace(run);
    // Polled from the start: copying the fields of many members takes a while.
    MonitorPacer pacer(monitor);
    std::vector<std::unique_ptr<Rk4Stepper>> groups;
    for (Index g = 0; g < count; ++g) {
        groups.push_back(std::make_unique<Rk4Stepper>(
            run, split.first(g), split.members(g), shared_values ? &*shared_values : nullptr,
            pacer));
    }
    Rk4Stepper& whole = *groups.front();
    const int team = static_cast<int>(
        count > 1 ? std::min<Index>(threads, count)
                  : std::min<Index>(threads, std::max<Index>(whole.chunks().count, 1)));
    // Each thread's share of scratch fits the chunks of every group.
    Index scratch_size = 0;
    for (const auto& group : groups) scratch_size = std::max(scratch_size, group->scratch_size());
    std::vector<double> scratch(static_cast<std::size_t>(scratch_size * team));

    // Save points: one group shares out its rows (where the recorder finds that it pays),
    // several are recorded a group per thread.
    std::vector<SaveRecorder::Workspace> save_spaces(static_cast<std::size_t>(team));
    auto record = [&](Index save_index) {
        if (count == 1) {
            recorder.record(save_index, whole.state(), whole.first(), whole.members());
            return;
        }
        parallel_for(count, team, [&](Index g, int thread) {
            const Rk4Stepper& group = *groups[static_cast<std::size_t>(g)];
            recorder.record_rows(save_index, group.state(), group.first(), group.members(),
                                 save_spaces[static_cast<std::size_t>(thread)]);
        });
    };
    const std::vector<Index>& saves = run.save_steps;
    std::size_t next_save = 0;
    if (!saves.empty() && saves.front() == 0) record(static_cast<Index>(next_save++));
    // Steps go in runs of about 20 ms (at most to the next save point), so that the monitor
    // is reached often enough while a run still amortises starting the threads.
    Index run_length = 1;
    for (Index s = 0; s < steps;) {
        const Index target = next_save < saves.size() ? saves[next_save] : steps;
        Index end = std::min(target, s + run_length);
        const auto started = std::chrono::steady_clock::now();
        if (shared_values) {
            end = std::min(end, s + shared_values->steps_per_fill());
            shared_values->fill(s, end, threads);
        }
        const Failure failure = count > 1 ? steps_by_groups(groups, s, end, team, scratch)
                                          : steps_by_rows(whole, s, end, team, scratch);
        if (failure.step <= steps) {
            const double bound = failure.collapsed
                                     ? std::sqrt(kCollapsedFraction) * failure.norm_before
                                     : (1.0 + run.norm_bound) * failure.initial_norm;
            throw NormOutOfBounds(failure.member, static_cast<double>(failure.step) * run.dt,
                                  std::sqrt(failure.norm_squared), failure.initial_norm, bound);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double per_step = std::max(seconds, 1e-9) / static_cast<double>(end - s);
        run_length = std::clamp<Index>(static_cast<Index>(tuning::kRk4SegmentSeconds / per_step), 1,
                                     tuning::kMostSegmentSteps);
        s = end;
        if (next_save < saves.size() && s == saves[next_save]) {
            record(static_cast<Index>(next_save++));
        }
        pacer.poll(static_cast<double>(s));
    }
    for (const auto& group : groups) {
        recorder.finish(group->state(), group->first(), group->members());
    }
    return {steps, 0, 4 * steps};
}

}  // namespace trelvanic::ensemble
