"""Calls from several Python threads at once give the results of the same calls made one after
another: the entries hold the interpreter lock, so the calls take turns, and the cache of the
cached entry must still tell apart two problems of one dimension."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from helpers.entry_table import ENTRIES, small_problem

THREADS = 4
CALLS = 120


@pytest.mark.parametrize("name", ENTRIES)
def test_threads_give_the_sequential_results(rng, name):
    entry = ENTRIES[name]
    problems = [small_problem(entry, rng, n=n) for n in (6, 6, 7)]
    sequential = [entry.call(p) for p in problems]
    # Consecutive calls switch problems, so the cached entry sees them alternate.
    turns = [i % len(problems) for i in range(CALLS)]
    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(lambda i: entry.call(problems[i]), turns))
    for i, out in zip(turns, results, strict=True):
        np.testing.assert_array_equal(out, sequential[i])
