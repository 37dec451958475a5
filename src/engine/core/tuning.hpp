// The engine's tuning table: every size, budget and threshold that sets how work is cut into
// pieces and shared among threads, with the reason for its value. None of them changes what
// is computed, only where and in which pieces; those marked "fixed order" set the order of
// sums and so the last bits, which must then not depend on anything but the problem. The
// numbers of the methods themselves (the DOP853 step control, RK4's collapse bound) stay with
// the methods.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/types.hpp"

namespace trelvanic::ensemble::tuning {

// --- Storage (aligned_doubles.cpp)
// Blocks start on a cache line, so that threads writing disjoint runs of eight members never
// share one.
constexpr std::size_t kStorageAlignment = 64;
// Blocks from this size on are kept after a run: smaller ones come from the allocator's free
// lists at no cost of fresh pages.
constexpr std::size_t kSmallestKeptBytes = std::size_t{64} << 10;
// At most this much is kept in all: a large batch's stage vectors, not more.
constexpr std::size_t kKeptBytes = std::size_t{128} << 20;

// --- Monitor (monitor_pacer.cpp)
// Progress and Ctrl-C are seen this often, which costs a run nothing measurable.
constexpr std::chrono::milliseconds kMonitorPeriod{100};
// Rows of spline pieces between two looks at the pacer's clock: a few ms of work.
constexpr Index kSplinePollRows = Index{1} << 16;

// --- Member layout (member_layout.cpp)
// Rows moved per block between the row-major and batch layouts: the block's part of the batch
// stays in L1 while every member's row passes.
constexpr Index kLayoutBlockRows = 64;

// --- Member groups and threads (member_groups.hpp, thread_policy.cpp)
// A member group's state-sized vectors take about this much, so that they stay close to a
// core from stage to stage.
constexpr Index kGroupBudgetBytes = Index{2} << 20;
// From this many members per thread each thread carries groups of its own instead of sharing
// the rows of one.
constexpr Index kMembersPerThread = 8;
// RK4's groups hold at least this many members, whole lane groups.
constexpr Index kRk4FewestGroupMembers = 16;
// Adaptive groups as wide as the kernels' lanes where their stage vectors take at most this:
// at N = 2048, B = 64, groups of 16 ran 17 % faster than groups of 8 (7.9 MB each), at
// N = 8192 (31 MB) 5-13 % slower.
constexpr Index kWideGroupBytes = Index{16} << 20;
// Stored entries x members per thread and product of H that pay for the threads' meetings:
// RK4's threads meet every ~20 ms whatever the size, an adaptive method's once per attempt.
constexpr Index kRk4WorkPerThread = 50'000;
constexpr Index kAdaptiveWorkPerThread = 100'000;
// Stored entries x members per product and thread worth a meeting per stage (rows shared).
constexpr Index kRowSharingWorkPerThread = 2'000'000;

// --- Row kernels (stage_kernels.cpp, apply.cpp); fixed order
// Member-entry products per row chunk: enough to amortise scheduling, small enough that two
// threads balance on the smallest problems.
constexpr Index kChunkProducts = 8192;
// Row slices per chunk of a batch-of-one product handed to a thread.
constexpr Index kSlicesPerChunk = 64;

// --- RK4 (rk4/)
// Steps run in segments of about this long between looks at the monitor: often enough for
// it, long enough to amortise starting the threads; at most kMostSegmentSteps steps.
constexpr double kRk4SegmentSeconds = 0.02;
constexpr Index kMostSegmentSteps = Index{1} << 20;
// A shared field's values of H are formed for as many steps as take about 8 MiB: a longer fill
// loads a group's state vectors into the caches less often (at N = 8192, a fill of 2 steps
// against one of 6: 35 against 32.5 us per member-step).
constexpr Index kSharedFieldDoubles = Index{1} << 20;
// The stages of a step run as a wavefront over the row chunks where the rows between its first
// and last stage take at most this many times L2 (1 MiB where unknown): measured at
// N = 512 ... 8192 with L2 = 1 MiB, 3.7 MB ran 9-18 % faster than stage after stage, 7 MB as
// fast, 13 MB 3 % slower.
constexpr double kWavefrontL2Multiple = 4.0;
constexpr long kDefaultL2Bytes = 1L << 20;

// --- Save points (saves/)
// Amplitudes of a batch from which a save point's sums are shared among threads.
constexpr Index kRecorderParallelAmplitudes = Index{1} << 16;

// --- DOP853 (dop853/)
// A single group shares each stage's rows among the threads from this many amplitudes on;
// below it, starting the threads costs more than they save.
constexpr Index kStageRowSharingAmplitudes = 8192;
// A shared field's values of H for every stage slot are formed once for all groups where they
// take at most 64 MiB (beyond, each group forms them chunk by chunk).
constexpr Index kFormedBudgetDoubles = Index{1} << 23;
// Save points inside one step are evaluated in chunks of up to kMaxDenseSaves, fewer where
// their phases (2 N doubles each) would take more than kSavePhaseDoubles (at least one), a
// group's members at as many of them at once as fill kSaveBufferDoubles (at least one): the
// buffer stays in a core's L2 cache from the interpolation to the sums.
constexpr int kMaxDenseSaves = 64;
constexpr Index kSavePhaseDoubles = Index{1} << 21;
constexpr Index kSaveBufferDoubles = Index{1} << 16;
// Save work of fewer amplitudes (rows x members x save points) than this stays on the calling
// thread: the team has just run the step's stages and wakes fast, and 8k amplitudes take about
// 50 us to interpolate and reduce.
constexpr Index kParallelSaveAmplitudes = Index{1} << 13;
// Amplitudes per block of rows when a single group's save point is interpolated by the team.
constexpr Index kSharedSaveBlockAmplitudes = 4096;
// Elements per chunk of a flat combination of stages, handed to threads in fixed order.
constexpr Index kCombineChunk = 2048;
// Rows per chunk of a reduction over amplitudes; fixed order, so that each member's sums run
// in the same order whichever members share its group.
constexpr Index kReduceRows = 64;
// Amplitudes whose contributions to the sums are formed together, vectorised, before they are
// added to their members' sums one by one.
constexpr Index kReduceBlock = 128;
// Elements per chunk of the interpolant's passes handed to a thread.
constexpr Index kDenseChunk = 2048;
// Rows scanned at once for where an interpolant is not zero.
constexpr Index kSupportRows = 256;
// Rows per block of phases exp(-i E tau), and the phases from which the team computes them.
constexpr Index kPhaseBlockRows = 2048;
constexpr Index kParallelPhases = 8192;

}  // namespace trelvanic::ensemble::tuning
