// How a driver splits a run's members into groups of their own storage, and the check of the
// batch sizes a run is given. Internal to the drivers.
#pragma once

#include <algorithm>
#include <stdexcept>

#include "core/tuning.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

// Groups of `size` members each, the first `larger` of them one member more, the last one up
// to the batch's end.
struct MemberGroups {
    Index size;
    Index larger;
    Index count;
    Index total;

    Index first(Index g) const { return g * size + std::min(g, larger); }
    Index members(Index g) const { return (g + 1 < count ? first(g + 1) : total) - first(g); }
    Index largest() const { return std::max(size + (larger > 0 ? 1 : 0), members(count - 1)); }
};

// Members of N amplitudes that need `vectors` state-sized vectors each are grouped so that a
// group's vectors take about 2 MiB: a multiple of `lane` members (those one pass of the
// kernels handles), `fewest` members at least, all members where they fit. With several
// threads and a lane group of 8 members for each, there is at least one group per thread, all
// of equal size to within one member: threads that shared the rows of one group's arrays
// would pull each other's halves of the rows into their caches. No group ever holds a single
// member: it would take the row-slice kernels of a batch of one, which form a field per member
// in another order than the lane kernels, and the results would depend on the grouping (and so
// on the thread count). A last group of one joins the one before; the balanced split among
// threads leaves none (its groups hold at least half of 8 members).
inline MemberGroups member_groups(Index N, Index B, int threads, Index vectors, Index fewest,
                                  Index lane) {
    const Index per_member =
        vectors * 2 * static_cast<Index>(sizeof(double)) * std::max<Index>(N, 1);
    const Index fitting = tuning::kGroupBudgetBytes / per_member / lane * lane;
    Index size = std::min(B, std::max(fewest, fitting));
    if (threads > 1 && B >= tuning::kMembersPerThread * threads) {
        size = std::min(size, (B + threads - 1) / threads);
        const Index count = (B + size - 1) / size;
        return {B / count, B % count, count, B};
    }
    Index count = (B + size - 1) / size;
    if (count > 1 && B - (count - 1) * size == 1) --count;
    return {size, 0, count, B};
}

// The adaptive driver's groups: y, its successor, k0, the stage argument and k1 .. k11 per
// member, grouped (member_groups) in multiples of the kernels' lane group where the stage
// vectors of such a group take at most tuning::kWideGroupBytes, of 8 members where they would
// take more. Eight members read the matrix once and multiply with the lane kernels; one member
// at a time would read it once per member with the row-slice kernel of a batch of one, and at
// large N its stage vectors stream from L3 either way (the |v, J, M> ladder, B = 64, per member
// and application of H: 9.8 against 13.7 us at N = 2048, 47 against 58 at N = 8192, in the
// interaction picture).
constexpr Index kAdaptiveGroupVectors = 15;

// The narrowest group adaptive_member_groups forms where there are enough members.
inline Index adaptive_group_width(Index N, Index lane) {
    const Index wide =
        lane * kAdaptiveGroupVectors * 2 * static_cast<Index>(sizeof(double)) * N;
    return wide <= tuning::kWideGroupBytes ? lane : 8;
}

inline MemberGroups adaptive_member_groups(Index N, Index B, int threads, Index lane) {
    return member_groups(N, B, threads, kAdaptiveGroupVectors, adaptive_group_width(N, lane),
                         lane);
}

// Throws std::invalid_argument unless the states and the fields each come once for all B
// members or once per member.
inline void check_batch_sizes(Index state_count, Index field_count, Index B) {
    if ((state_count != 1 && state_count != B) || (field_count != 1 && field_count != B)) {
        throw std::invalid_argument("state and field batch sizes must be 1 or the batch size");
    }
}

}  // namespace trelvanic::ensemble
