// The thread count of a run whose caller leaves it open. Threads that carry member groups of
// their own meet once per ~20 ms of RK4 steps or once per adaptive attempt; threads that share
// the rows of one group meet at every stage. Waiting threads sleep, so a meeting on a machine
// whose cores are busy with other work waits until the sleeper is scheduled again: only enough
// work between meetings keeps two threads at least as fast as one there.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "core/thread_policy.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "core/member_groups.hpp"

namespace trelvanic::ensemble {

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

int default_threads(Scheme scheme, Index members, Index N, Index nnz, int cores, Index lane) {
    const Index work = nnz * members;
    const Index sharing = work / tuning::kRowSharingWorkPerThread;
    // Each thread carries a group at least as wide as one thread's groups would be: narrower
    // groups take more passes of the kernels per member (with AVX-512, two threads with 8 of
    // 16 members each ran 0.4-1.0 times as fast as one thread beside a busy process on each
    // core). Beyond two threads each carries 16 members at least: with 8 each, eight threads
    // ran slower than four on a large problem, idle and beside other work (the slowest thread
    // sets the pace of every meeting, and their state vectors share the memory bandwidth).
    Index own = 0;
    if (scheme == Scheme::rk4) {
        const Index width = std::max(tuning::kMembersPerThread, lane);
        own = std::min(members / width, work / tuning::kRk4WorkPerThread);
        if (own > 2) {
            const Index each = std::max(2 * tuning::kMembersPerThread, width);
            own = std::max<Index>(2, std::min(own, members / each));
        }
    } else {
        const Index width = adaptive_group_width(N, lane);
        own = std::min<Index>(cores, work / tuning::kAdaptiveWorkPerThread);
        auto too_few = [&](Index threads) {
            const Index each =
                threads == 2 ? width : std::max(2 * tuning::kMembersPerThread, width);
            return adaptive_member_groups(N, members, static_cast<int>(threads), lane).count <
                       threads ||
                   members < threads * each;
        };
        while (own >= 2 && too_few(own)) --own;
    }
    const Index threads = std::min<Index>(cores, std::max(sharing, own));
    return threads >= 2 ? static_cast<int>(threads) : 1;
}

}  // namespace trelvanic::ensemble
