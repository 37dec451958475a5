// How a kernel runs its loop over [0, n): serially or as an OpenMP loop with a given schedule.
// The size tiers that pick a plan live with the kernels; this header only carries them out.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace excitation_trelvane {

enum class LoopSchedule { serial, dynamic, guided, static_blocks, static_chunked };

struct LoopPlan {
    LoopSchedule schedule = LoopSchedule::serial;
    int chunk = 1;  // used by the dynamic and the chunked static schedule only
};

// Thresholds scale with the thread count: nnz > T * 2^shift, compared as unsigned 64-bit.
inline bool exceeds_per_thread(std::uint64_t nnz, int threads, int shift) {
    return nnz > (static_cast<std::uint64_t>(threads) << shift);
}

// floor(nnz / (per_thread * T)) in int arithmetic, never below the tier's floor.
inline int chunk_size(std::uint64_t nnz, int per_thread, int threads, int floor) {
    return std::max(static_cast<int>(nnz) / (per_thread * threads), floor);
}

// Calls body(k) for every k in [0, n) as the plan says. Iterations must be independent; each
// parallel region ends with all of them done, and its loop adds no barrier of its own.
template <typename Body>
void run_planned_loop(std::int64_t n, const LoopPlan& plan, const Body& body) {
    const int chunk = plan.chunk;
    switch (plan.schedule) {
        case LoopSchedule::serial:
            for (std::int64_t k = 0; k < n; ++k) body(k);
            return;
        case LoopSchedule::dynamic:
#pragma omp parallel default(none) shared(body, n, chunk)
            {
#pragma omp for schedule(nonmonotonic : dynamic, chunk) nowait
                for (std::int64_t k = 0; k < n; ++k) body(k);
            }
            return;
        case LoopSchedule::guided:
#pragma omp parallel default(none) shared(body, n)
            {
#pragma omp for schedule(guided) nowait
                for (std::int64_t k = 0; k < n; ++k) body(k);
            }
            return;
        case LoopSchedule::static_blocks:
#pragma omp parallel default(none) shared(body, n)
            {
#pragma omp for schedule(static) nowait
                for (std::int64_t k = 0; k < n; ++k) body(k);
            }
            return;
        case LoopSchedule::static_chunked:
#pragma omp parallel default(none) shared(body, n, chunk)
            {
#pragma omp for schedule(static, chunk) nowait
                for (std::int64_t k = 0; k < n; ++k) body(k);
            }
            return;
    }
}

}  // namespace excitation_trelvane
