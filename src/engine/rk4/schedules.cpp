// How threads share the steps of a run. Every way gives each member the same arithmetic and
// every sum over rows the same order, so results do not depend on the thread count.
#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/parallel_for.hpp"
#include "core/tuning.hpp"
#include "rk4/stepper.hpp"

namespace trelvanic::ensemble::rk4 {

namespace {

// Steps [s0, s1) of members [b0, b1) of one stepper on the calling thread, until a failure of
// its own or a failure another thread published in `stop_after` at an earlier step. Others
// still finish the step that failed, so the earliest step (and the lowest member) wins.
void step_members(Rk4Stepper& stepper, Index s0, Index s1, Index b0, Index b1,
                  std::atomic<Index>& stop_after, Failure& failure, double* scratch) {
    for (Index s = s0; s < s1 && s <= stop_after.load(std::memory_order_relaxed); ++s) {
        stepper.run_step(s, b0, b1, scratch);
        if (stepper.check_norms(s, b0, b1, failure)) {
            Index expected = stop_after.load();
            while (s < expected && !stop_after.compare_exchange_weak(expected, s)) {
            }
            return;
        }
    }
}

// The earliest failure; the failures are listed in increasing member order.
Failure earliest(const std::vector<Failure>& failures) {
    Failure first;
    for (const Failure& f : failures) {
        if (f.step < first.step) first = f;
    }
    return first;
}

}  // namespace

std::vector<Index> chunk_reach(const PreparedHamiltonian& H, const RowChunks& chunks) {
    std::vector<Index> reach(static_cast<std::size_t>(chunks.count));
    for (Index c = 0; c < chunks.count; ++c) reach[c] = c;
    const std::int64_t* row_start = H.row_start();
    const std::int32_t* columns = H.columns();
    for (Index r = 0; r < H.dimension(); ++r) {
        const Index c = r / chunks.rows_per_chunk;
        for (std::int64_t k = row_start[r]; k < row_start[r + 1]; ++k) {
            const Index other = columns[k] / chunks.rows_per_chunk;
            reach[c] = std::max(reach[c], other);
            reach[other] = std::max(reach[other], c);
        }
    }
    for (Index c = 1; c < chunks.count; ++c) reach[c] = std::max(reach[c], reach[c - 1]);
    return reach;
}

bool Rk4Stepper::fits_wavefront(const std::vector<Index>& reach, Index rows_per_chunk,
                                Index B) {
    // A multiple of L2 (tuning::kWavefrontL2Multiple).
    static const double budget = [] {
        const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        return tuning::kWavefrontL2Multiple *
               static_cast<double>(l2 > 0 ? l2 : tuning::kDefaultL2Bytes);
    }();
    Index lag = 0;
    for (Index c = 0; c < static_cast<Index>(reach.size()); ++c) {
        lag = std::max(lag, reach[c] - c);
    }
    // The rows of 3 lag + 1 chunks, in the state, the accumulator and the two arguments.
    const double row_bytes = 4.0 * 2 * sizeof(double) * static_cast<double>(B);
    return static_cast<double>((3 * lag + 1) * rows_per_chunk) * row_bytes <= budget;
}

void SharedFieldValues::fill(Index s0, Index s1, int threads) {
    first_sample_ = 2 * s0;
    const PreparedHamiltonian& H = run_.H;
    parallel_for(2 * (s1 - s0) + 1, threads, [&](Index j, int) {
        const FieldAt field{run_.controls + first_sample_ + j, run_.samples, 1};
        kernels::form_values(H, field, values_.data() + j * per_sample_, 0, H.nnz());
    });
}

// Steps [s0, s1) with the threads splitting each stage's row chunks.
Failure steps_by_rows(Rk4Stepper& stepper, Index s0, Index s1, int team,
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
            stepper.run_step(s, 0, B, scratch_data);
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
Failure steps_by_groups(const std::vector<std::unique_ptr<Rk4Stepper>>& groups, Index s0, Index s1,
                        int team, std::vector<double>& scratch) {
    const Index count = static_cast<Index>(groups.size());
    std::vector<Failure> failures(groups.size());
    std::atomic<Index> stop_after{std::numeric_limits<Index>::max()};
    const Index scratch_size = static_cast<Index>(scratch.size()) / team;
    double* scratch_data = scratch.data();
    Failure* failure_data = failures.data();
#pragma omp parallel num_threads(team) if (team > 1) default(none) \
    shared(groups, count, s0, s1, stop_after, scratch_size, scratch_data, failure_data)
    {
        // Groups are divided among the threads the runtime granted, which may be fewer than
        // asked for (a thread limit, dynamic adjustment, a nested region): none is left out.
        const int t = omp_get_thread_num();
        const int granted = omp_get_num_threads();
        double* own_scratch = scratch_data + scratch_size * t;
        for (Index g = count * t / granted; g < count * (t + 1) / granted; ++g) {
            Rk4Stepper& group = *groups[g];
            step_members(group, s0, s1, 0, group.members(), stop_after, failure_data[g],
                         own_scratch);
        }
    }
    return earliest(failures);
}

}  // namespace trelvanic::ensemble::rk4
