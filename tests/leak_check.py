"""Resident memory across many calls of one entry, valid and rejected calls alternating.

Run as a script: `python leak_check.py NAME CALLS` prints the resident set size in KiB after a
warm-up and after CALLS further calls. The cached entry's valid calls alternate between two
dimensions, so that each one releases the cache and builds it anew.
"""

import itertools
import os
import sys

import numpy as np
from entry_table import ENTRIES, small_problem

WARM_UP = 1000


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def with_H0(p, change):
    H0 = p["H0"].copy()
    change(H0)
    return {**p, "H0": H0}


def rejected_variants(p):
    """Faults every entry rejects, each raised at another place: a short psi0, an index outside
    the matrix, an index beyond 32 bits."""
    n = p["H0"].shape[0]

    def out_of_range(H0):
        H0.indices[0] = n + 5

    def beyond_32_bits(H0):
        H0.indices = H0.indices.astype(np.int64) + 2**32

    return [
        {**p, "psi0": p["psi0"][:-1]},
        with_H0(p, out_of_range),
        with_H0(p, beyond_32_bits),
    ]


def main(name, calls):
    # The benchmark prints a table per call; the figures go to the saved descriptor.
    report = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    entry = ENTRIES[name]
    rng = np.random.default_rng(5)
    valid = [small_problem(entry, rng, n=4)]
    if name == "trelvane_eigen_cached":
        valid.append(small_problem(entry, rng, n=5))
    rejected = [bad for p in valid for bad in rejected_variants(p)]
    # Valid and rejected calls in turn, as (index of the valid problem or None, arguments); with
    # two valid problems, each valid call switches between them.
    turns = []
    for i, bad in enumerate(rejected):
        turns += [(i % len(valid), valid[i % len(valid)]), (None, bad)]
    calls_in_turn = itertools.cycle(turns)

    # Every valid call must repeat the first result for its problem, also after a rebuild.
    first = [entry.call(p) for p in valid]

    def run(count):
        for k, p in itertools.islice(calls_in_turn, count):
            try:
                out = entry.call(p)
            except (ValueError, RuntimeError):
                assert k is None
            else:
                assert k is not None and np.array_equal(out, first[k])

    run(WARM_UP)
    before = resident_kib()
    run(calls)
    print(before, resident_kib(), file=report)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
