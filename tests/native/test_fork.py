"""Calls in a process forked after the module ran parallel kernels (os.fork() directly, and the
workers of a multiprocessing pool with the fork start method) finish, with the parent's results
up to rounding: GNU OpenMP's threads do not survive fork(), so the child runs its kernels on its
calling thread."""

import json
import os
import subprocess
import sys

import pytest


@pytest.fixture(scope="module")
def outcomes():
    # A process of its own with two OpenMP threads, so that the parent's kernels run parallel
    # regions whatever the machine; helpers/fork_check.py kills children that hang.
    done = subprocess.run(
        [sys.executable, "-m", "helpers.fork_check"],
        env={**os.environ, "OMP_NUM_THREADS": "2"},
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("way", ["fork", "pool"])
def test_forked_child_calls_finish_with_the_parents_results(outcomes, way):
    assert outcomes[way] == "same"
