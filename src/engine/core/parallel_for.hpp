// Running the items of a kernel on a team of threads, or directly where a team would not pay.
// Internal to the engine.
#pragma once

#include <omp.h>

#include <algorithm>

#include "core/types.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble {

// Runs body(i, thread) for every i in [0, count): on a team of up to `threads` threads (one in
// a forked child), each taking a contiguous block of items, when there are several items and
// threads; directly on the calling thread otherwise, since even a team of one costs a call into
// the OpenMP runtime, which kernels called once per stage would feel. The body must not throw.
template <class Body>
void parallel_for(Index count, int threads, const Body& body) {
    const int team = static_cast<int>(std::min<Index>(usable_threads(std::max(threads, 1)), count));
    if (team <= 1) {
        for (Index i = 0; i < count; ++i) body(i, 0);
        return;
    }
#pragma omp parallel for num_threads(team) schedule(static) default(none) shared(body, count)
    for (Index i = 0; i < count; ++i) body(i, omp_get_thread_num());
}

}  // namespace trelvanic::ensemble
