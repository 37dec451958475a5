"""The thread count of ``threads=None``, from the engine's grouping of members and how often
its threads meet."""

from __future__ import annotations

import os

from trelvanic import _engine

# More threads than the machine has logical CPUs could only compete for them (the engine's
# teams of up to one thread per member group or row chunk ran several times slower so), and
# results are the same for every thread count: larger requests are lowered to this.
THREAD_CAP = os.cpu_count() or 1


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


# How the engine shares a run among threads, and when that pays. Threads that carry member
# groups of their own meet once per ~20 ms of RK4 steps or once per adaptive attempt; threads
# that share the rows of one group meet at every stage. Waiting threads sleep, so a meeting on
# a machine whose cores are busy with other work waits until the sleeper is scheduled again:
# only enough work between meetings keeps two threads at least as fast as one there.
_MEMBERS_PER_THREAD = 8  # the engine gives each thread a member group of its own from here
_ADAPTIVE_GROUP_BYTES = 2 << 20  # the engine's cache budget for a group's 15 stage vectors
_ADAPTIVE_WIDE_GROUP_BYTES = 16 << 20  # groups as wide as the kernels' lanes up to this much
# Stored entries × members per thread and product of H: RK4's threads meet every ~20 ms
# whatever the size, an adaptive method's once per attempt, so it needs more work per attempt.
_RK4_WORK_PER_THREAD = 50_000
_ADAPTIVE_WORK_PER_THREAD = 100_000
# Stored entries × members per product and thread worth a meeting per stage.
_ROW_SHARING_WORK_PER_THREAD = 2_000_000


def _adaptive_group_width(dimension: int) -> int:
    """The size of an adaptive method's member groups when there are enough members: as many
    as the kernels' lanes take (16 with AVX-512, 8 with AVX2) where their stage vectors fit in
    the engine's budget for wide groups, else 8."""
    lane = _engine.lane_members()
    return lane if lane * 15 * 16 * dimension <= _ADAPTIVE_WIDE_GROUP_BYTES else 8


def _adaptive_group_count(members: int, dimension: int, threads: int) -> int:
    """The member groups an adaptive method forms for this many threads, as the engine does."""
    lane = _engine.lane_members()
    per_member = 15 * 16 * dimension
    width = _adaptive_group_width(dimension)
    size = min(members, max(width, _ADAPTIVE_GROUP_BYTES // per_member // lane * lane))
    if threads > 1 and members >= _MEMBERS_PER_THREAD * threads:
        size = min(size, -(-members // threads))
        return -(-members // size)
    count = -(-members // size)
    # A last group of a single member joins the one before.
    return count - 1 if count > 1 and members - (count - 1) * size == 1 else count


def _team(members: int, nnz: int, own: int) -> int:
    """The thread count from ``own``, the threads that carry member groups of their own: as
    many as that or as share one large product, at most one per core, and one thread where
    fewer than two would pay (never slower than one thread)."""
    sharing = nnz * members // _ROW_SHARING_WORK_PER_THREAD
    threads = min(_available_cores(), max(sharing, own))
    return threads if threads >= 2 else 1


# Each thread carries a group at least as wide as one thread's groups would be: narrower
# groups take more passes of the kernels per member (with AVX-512, two threads with 8 of 16
# members each ran 0.4-1.0 times as fast as one thread beside a busy process on each core).
# Beyond two threads each carries 16 members at least: with 8 each, eight threads ran slower
# than four on a large problem, idle and beside other work (the slowest thread sets the pace
# of every meeting, and their state vectors share the memory bandwidth).


def rk4_threads(members: int, dimension: int, nnz: int) -> int:
    """The thread count of ``threads=None`` for RK4."""
    width = max(_MEMBERS_PER_THREAD, _engine.lane_members())
    own = min(members // width, nnz * members // _RK4_WORK_PER_THREAD)
    if own > 2:
        own = max(2, min(own, members // max(2 * _MEMBERS_PER_THREAD, width)))
    return _team(members, nnz, own)


def adaptive_threads(members: int, dimension: int, nnz: int) -> int:
    """The thread count of ``threads=None`` for an adaptive method."""
    width = _adaptive_group_width(dimension)
    own = min(_available_cores(), nnz * members // _ADAPTIVE_WORK_PER_THREAD)
    while own >= 2 and (
        _adaptive_group_count(members, dimension, own) < own
        or members < own * (width if own == 2 else max(2 * _MEMBERS_PER_THREAD, width))
    ):
        own -= 1
    return _team(members, nnz, own)
