// The batched RK4 driver. A stage runs the fused product over fixed row chunks (forming the
// shared-field values of each chunk just before its rows), so the state vectors are touched
// once per stage. Threads share the work in one of two ways: with enough members each thread
// carries its own members through whole runs of steps and meets the others only at save points
// and monitor calls (no barrier per stage, so a busy machine costs no spinning); with few members
// the threads split each stage's row chunks. Either way every member's arithmetic and every sum
// over rows is the same as on one thread.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "ensemble/ensemble.hpp"
#include "ensemble/kernels.hpp"
#include "propagation/fork_safety.hpp"

namespace excitation_trelvane::ensemble {

namespace {

using kernels::Epilogue;

// Samples of member-major fields (members x L) regrouped sample-major (L x stride, padding
// zero), so that the field values of all members at one sample are contiguous for the kernels.
std::vector<double> sample_major(const double* field, Index members, Index stride,
                                 Index samples) {
    std::vector<double> out(static_cast<std::size_t>(stride * samples));
    for (Index b = 0; b < members; ++b) {
        for (Index j = 0; j < samples; ++j) out[j * stride + b] = field[b * samples + j];
    }
    return out;
}

// B rounded up to whole lane groups of eight: with this many members in the layout, the rows
// and the threads' shares of them start on cache-line boundaries.
Index padded(Index B) { return (B + 7) / 8 * 8; }

void check_run(const Rk4Run& run, Index B) {
    const Index steps = (run.samples - 1) / 2;
    if (run.samples < 1 || run.samples % 2 == 0) {
        throw std::invalid_argument("the field must hold an odd number of samples");
    }
    if ((run.state_count != 1 && run.state_count != B) ||
        (run.field_count != 1 && run.field_count != B)) {
        throw std::invalid_argument("state and field batch sizes must be 1 or the batch size");
    }
    const std::vector<Index>& saves = run.save_steps;
    if (saves.empty() || saves.front() != 0 || saves.back() != steps) {
        throw std::invalid_argument("save steps must start at 0 and end at the last step");
    }
    for (std::size_t i = 1; i < saves.size(); ++i) {
        if (saves[i] <= saves[i - 1]) {
            throw std::invalid_argument("save steps must increase strictly");
        }
    }
}

// The first member whose norm left its bounds, at the earliest step where any did.
struct Failure {
    Index step = std::numeric_limits<Index>::max();
    Index member = 0;
    double norm_squared = 0.0;
    double initial_norm = 0.0;
};

// Members are stepped in groups of their own storage, so that a group's four state vectors
// stay in a core's cache from stage to stage; about 2 MiB of them, 16 members at least (two
// lane groups), all members where they fit.
Index group_size(Index N, Index B) {
    constexpr Index kBudgetBytes = Index{2} << 20;
    const Index per_member = 4 * 2 * static_cast<Index>(sizeof(double)) * std::max<Index>(N, 1);
    const Index fitting = std::max<Index>(16, kBudgetBytes / per_member / 8 * 8);
    return std::min(B, fitting);
}

// The state of members [first, first + B) of a run and the stepping of any range of them over
// any range of chunks. The layout holds `stride` >= B members; the padding is never stepped.
class Stepper {
   public:
    Stepper(const Rk4Run& run, Index first, Index B, Index stride)
        : run_(run),
          H_(run.H),
          N_(H_.dimension()),
          first_(first),
          B_(B),
          stride_(stride),
          own_field_(run.field_count > 1),
          psi_(N_, stride_),
          acc_(N_, stride_),
          xa_(N_, stride_),
          xb_(N_, stride_),
          chunks_(kernels::row_chunks(N_, B, H_.nnz())),
          chunk_nnz_(kernels::largest_chunk_nnz(H_.row_start(), N_, chunks_)),
          partials_(std::max<Index>(chunks_.count, 1) * stride_),
          initial_(static_cast<std::size_t>(stride_)),
          allowed_(static_cast<std::size_t>(B)) {
        const bool shared_state = run.state_count == 1;
        load_members(run.psi0 + (shared_state ? 0 : first * N_), shared_state ? 1 : B, B,
                     psi_.ref());
        if (own_field_) {
            ex_samples_ = sample_major(run.ex + first * run.samples, B, stride_, run.samples);
            ey_samples_ = sample_major(run.ey + first * run.samples, B, stride_, run.samples);
        }
        // Squared norms at the start and the largest squared norm each member may reach.
        kernels::norm_rows(psi_.cref(), 0, N_, initial_.data());
        const double growth = 1.0 + run.norm_growth_limit;
        for (Index b = 0; b < B; ++b) {
            allowed_[b] = initial_[b] == 0.0 ? 0.0 : growth * growth * initial_[b];
        }
        const double dt = run.dt;
        stages_[0] = {Epilogue::first, 0, args(psi_.cref(), xa_.ref(), dt * 0.5)};
        stages_[1] = {Epilogue::middle, 1, args(xa_.cref(), xb_.ref(), dt * 0.5)};
        stages_[2] = {Epilogue::middle, 1, args(xb_.cref(), xa_.ref(), dt)};
        stages_[3] = {Epilogue::last, 2, args(xa_.cref(), psi_.ref(), dt * 0.16666666666666666)};
    }

    Index first() const { return first_; }
    Index members() const { return B_; }
    const RowChunks& chunks() const { return chunks_; }
    ConstBatchRef state() const { return psi_.cref(); }
    // Doubles of scratch one thread needs for the shared-field values of a chunk.
    Index scratch_size() const { return own_field_ ? 0 : 2 * chunk_nnz_; }

    // Stage `stage` of step s for members [b0, b1) on chunks [c0, c1).
    void run_stage(int stage, Index s, Index b0, Index b1, Index c0, Index c1,
                   double* scratch) const {
        const StagePlan& plan = stages_[stage];
        const Index sample = 2 * s + plan.sample_offset;
        kernels::StageArgs a = plan.args;
        a.b0 = b0;
        a.b1 = b1;
        a.field = own_field_ ? FieldAt{ex_samples_.data() + sample * stride_,
                                       ey_samples_.data() + sample * stride_, stride_}
                             : FieldAt{run_.ex + sample, run_.ey + sample, 1};
        a.formed = scratch;
        for (Index chunk = c0; chunk < c1; ++chunk) {
            const Index r0 = chunk * chunks_.rows_per_chunk;
            const Index r1 = std::min(N_, r0 + chunks_.rows_per_chunk);
            if (plan.epilogue == Epilogue::last) {
                a.norm_partial = partials_.data() + chunk * stride_;
                std::fill(a.norm_partial + b0, a.norm_partial + b1, 0.0);
            }
            if (own_field_) {
                kernels::own_field_rows(plan.epilogue, a, r0, r1);
            } else {
                a.formed_base = H_.row_start()[r0];
                kernels::form_values(H_, a.field.ex[0], a.field.ey[0], scratch, a.formed_base,
                                     H_.row_start()[r1]);
                kernels::shared_field_rows(plan.epilogue, a, r0, r1);
            }
        }
    }

    // After a step: the first of members [b0, b1) whose norm left its bounds, if any.
    bool check_norms(Index s, Index b0, Index b1, Failure& failure) const {
        for (Index b = b0; b < b1; ++b) {
            double q = 0.0;
            for (Index chunk = 0; chunk < chunks_.count; ++chunk) {
                q += partials_.data()[chunk * stride_ + b];
            }
            if (!std::isfinite(q) || q > allowed_[b]) {
                failure = {s + 1, first_ + b, q, std::sqrt(initial_[b])};
                return true;
            }
        }
        return false;
    }

   private:
    struct StagePlan {
        Epilogue epilogue;
        Index sample_offset;
        kernels::StageArgs args;
    };

    kernels::StageArgs args(ConstBatchRef x, BatchRef out, double c) {
        kernels::StageArgs a{};
        a.H = &H_;
        a.x = x;
        a.psi_re = psi_.ref().re;
        a.psi_im = psi_.ref().im;
        a.acc_re = acc_.ref().re;
        a.acc_im = acc_.ref().im;
        a.out_re = out.re;
        a.out_im = out.im;
        a.c = c;
        return a;
    }

    const Rk4Run& run_;
    const PreparedHamiltonian& H_;
    Index N_, first_, B_, stride_;
    bool own_field_;
    BatchState psi_, acc_, xa_, xb_;
    std::vector<double> ex_samples_, ey_samples_;
    RowChunks chunks_;
    Index chunk_nnz_;
    // Per chunk and member: |psi|^2 summed over the chunk's rows (each thread writes its own).
    mutable AlignedDoubles partials_;
    std::vector<double> initial_, allowed_;
    StagePlan stages_[4];
};

// Members [b0, b1) of thread t of `team`: whole lane groups of eight, as even as they come.
std::pair<Index, Index> member_share(Index B, int t, int team) {
    const Index groups = (B + 7) / 8;
    const Index g0 = groups * t / team;
    const Index g1 = groups * (t + 1) / team;
    return {std::min(B, 8 * g0), std::min(B, 8 * g1)};
}

// Steps [s0, s1) with each thread carrying its own members; returns the earliest failure.
Failure steps_by_members(const Stepper& stepper, Index s0, Index s1, int team,
                         std::vector<double>& scratch) {
    std::vector<Failure> failures(static_cast<std::size_t>(team));
    std::atomic<Index> stop_after{std::numeric_limits<Index>::max()};
    const Index chunk_count = stepper.chunks().count;
    const Index B = stepper.members();
    const Index scratch_size = stepper.scratch_size();
    double* scratch_data = scratch.data();
    Failure* failure_data = failures.data();
#pragma omp parallel num_threads(team) default(none) \
    shared(stepper, s0, s1, team, stop_after, chunk_count, B, scratch_size, scratch_data, \
               failure_data)
    {
        const int t = omp_get_thread_num();
        const auto [b0, b1] = member_share(B, t, team);
        double* own_scratch = scratch_data + scratch_size * t;
        for (Index s = s0; s < s1 && s <= stop_after.load(std::memory_order_relaxed); ++s) {
            for (int stage = 0; stage < 4; ++stage) {
                stepper.run_stage(stage, s, b0, b1, 0, chunk_count, own_scratch);
            }
            if (stepper.check_norms(s, b0, b1, failure_data[t])) {
                // Others still finish this step: the earliest step and lowest member win.
                Index expected = stop_after.load();
                while (s < expected && !stop_after.compare_exchange_weak(expected, s)) {
                }
                break;
            }
        }
    }
    Failure first;
    for (const Failure& f : failures) {
        if (f.step < first.step) first = f;  // threads hold increasing member ranges
    }
    return first;
}

// Steps [s0, s1) with the threads splitting each stage's row chunks.
Failure steps_by_rows(const Stepper& stepper, Index s0, Index s1, int team,
                      std::vector<double>& scratch) {
    Failure failure;
    const Index chunk_count = stepper.chunks().count;
    const Index B = stepper.members();
    const Index scratch_size = stepper.scratch_size();
    double* scratch_data = scratch.data();
    bool failed = false;
    if (team == 1) {
        // On one thread, without the work-sharing calls a step of a small problem would feel.
        for (Index s = s0; s < s1 && !failed; ++s) {
            for (int stage = 0; stage < 4; ++stage) {
                stepper.run_stage(stage, s, 0, B, 0, chunk_count, scratch_data);
            }
            failed = stepper.check_norms(s, 0, B, failure);
        }
        return failure;
    }
#pragma omp parallel num_threads(team) default(none) \
    shared(stepper, s0, s1, chunk_count, B, scratch_size, scratch_data, failure, failed)
    {
        double* own_scratch = scratch_data + scratch_size * omp_get_thread_num();
        for (Index s = s0; s < s1 && !failed; ++s) {
            for (int stage = 0; stage < 4; ++stage) {
#pragma omp for schedule(dynamic)
                for (Index chunk = 0; chunk < chunk_count; ++chunk) {
                    stepper.run_stage(stage, s, 0, B, chunk, chunk + 1, own_scratch);
                }
            }
#pragma omp single
            failed = stepper.check_norms(s, 0, B, failure);
        }
    }
    return failure;
}

// Steps [s0, s1) of several member groups, each thread carrying whole groups of its own through
// the steps one group after the other (a group stays in cache for all of them).
Failure steps_by_groups(const std::vector<std::unique_ptr<Stepper>>& groups, Index s0, Index s1,
                        int team, std::vector<double>& scratch) {
    const Index count = static_cast<Index>(groups.size());
    std::vector<Failure> failures(groups.size());
    std::atomic<Index> stop_after{std::numeric_limits<Index>::max()};
    const Index scratch_size = static_cast<Index>(scratch.size()) / team;
    double* scratch_data = scratch.data();
    Failure* failure_data = failures.data();
#pragma omp parallel num_threads(team) if (team > 1) default(none) \
    shared(groups, count, s0, s1, team, stop_after, scratch_size, scratch_data, failure_data)
    {
        const int t = omp_get_thread_num();
        double* own_scratch = scratch_data + scratch_size * t;
        for (Index g = count * t / team; g < count * (t + 1) / team; ++g) {
            const Stepper& group = *groups[g];
            for (Index s = s0; s < s1 && s <= stop_after.load(std::memory_order_relaxed); ++s) {
                for (int stage = 0; stage < 4; ++stage) {
                    group.run_stage(stage, s, 0, group.members(), 0, group.chunks().count,
                                    own_scratch);
                }
                if (group.check_norms(s, 0, group.members(), failure_data[g])) {
                    Index expected = stop_after.load();
                    while (s < expected && !stop_after.compare_exchange_weak(expected, s)) {
                    }
                    break;
                }
            }
        }
    }
    Failure first;
    for (const Failure& f : failures) {
        if (f.step < first.step) first = f;  // groups hold increasing member ranges
    }
    return first;
}

}  // namespace

void load_members(const Complex* rows, Index Bs, BatchRef out) {
    load_members(rows, Bs, out.B, out);
}

void load_members(const Complex* rows, Index Bs, Index members, BatchRef out) {
    for (Index n = 0; n < out.N; ++n) {
        for (Index b = 0; b < members; ++b) {
            const Complex z = rows[(Bs == 1 ? 0 : b) * out.N + n];
            out.re[n * out.B + b] = z.real();
            out.im[n * out.B + b] = z.imag();
        }
    }
}

std::string norm_growth_message(Index member, double initial, double now, Index step,
                                Index steps, double dt) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "the norm of member %lld grew from %.6g to %.6g at step %lld (of %lld); the "
                  "step dt = %.6g is unstable for this Hamiltonian and field: use a smaller dt",
                  static_cast<long long>(member), initial, now, static_cast<long long>(step),
                  static_cast<long long>(steps), dt);
    return text;
}

void propagate_rk4(const Rk4Run& run, SaveRecorder& recorder, const Monitor& monitor) {
    const Index B = std::max(run.state_count, run.field_count);
    check_run(run, B);
    const Index N = run.H.dimension();
    const Index steps = (run.samples - 1) / 2;
    const int threads = usable_threads(std::max(run.threads, 1));

    // One group: threads split its members (each a full lane group of its own, on cache lines
    // of its own) or, with few members, its rows. Several groups: threads take whole groups.
    const Index size = group_size(N, B);
    const Index count = (B + size - 1) / size;
    const bool by_members = count == 1 && threads > 1 && B >= 8 * threads;
    std::vector<std::unique_ptr<Stepper>> groups;
    for (Index g = 0; g < count; ++g) {
        const Index members = std::min(size, B - g * size);
        groups.push_back(std::make_unique<Stepper>(run, g * size, members,
                                                   by_members ? padded(members) : members));
    }
    const Stepper& whole = *groups.front();
    const int team = static_cast<int>(
        count > 1 ? std::min<Index>(threads, count)
        : by_members ? threads
                     : std::min<Index>(threads, std::max<Index>(whole.chunks().count, 1)));
    // Each thread's share of scratch fits the chunks of every group.
    Index scratch_size = 0;
    for (const auto& group : groups) scratch_size = std::max(scratch_size, group->scratch_size());
    std::vector<double> scratch(static_cast<std::size_t>(scratch_size * team));

    auto record = [&](Index save_index) {
        for (const auto& group : groups) {
            recorder.record(save_index, group->state(), group->first(), group->members());
        }
    };
    MonitorPacer pacer(monitor);
    std::size_t next_save = 0;
    record(static_cast<Index>(next_save++));
    // Steps go in runs of about 20 ms (at most to the next save point), so that the monitor
    // is reached often enough while a run still amortises starting the threads.
    Index run_length = 1;
    for (Index s = 0; s < steps;) {
        const Index end = std::min(run.save_steps[next_save], s + run_length);
        const auto started = std::chrono::steady_clock::now();
        const Failure failure = count > 1    ? steps_by_groups(groups, s, end, team, scratch)
                                : by_members ? steps_by_members(whole, s, end, team, scratch)
                                             : steps_by_rows(whole, s, end, team, scratch);
        if (failure.step <= steps) {
            throw NormGrowth(norm_growth_message(failure.member, failure.initial_norm,
                                                 std::sqrt(failure.norm_squared), failure.step,
                                                 steps, run.dt));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double per_step = std::max(seconds, 1e-9) / static_cast<double>(end - s);
        run_length = std::clamp<Index>(static_cast<Index>(0.02 / per_step), 1, 1 << 20);
        s = end;
        if (s == run.save_steps[next_save]) record(static_cast<Index>(next_save++));
        pacer.poll(static_cast<double>(s));
    }
    for (const auto& group : groups) {
        recorder.finish(group->state(), group->first(), group->members());
    }
}

}  // namespace excitation_trelvane::ensemble
