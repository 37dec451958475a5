"""Serial and parallel kernel paths agree with the contract at every dispatch boundary, for
one and for two OpenMP threads."""

import functools
import os
import subprocess
import sys

import kernel_cases
import numpy as np
import pytest


@functools.cache
def results_with_threads(threads, tmp_dir):
    path = os.path.join(tmp_dir, f"kernels_T{threads}.npz")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    subprocess.run([sys.executable, kernel_cases.__file__, path], env=env, check=True)
    with np.load(path) as data:
        return {key: data[key] for key in data.files}


@functools.cache
def expected(case_id):
    H0, mux, muy, Ex, Ey, psi0 = kernel_cases.problem(case_id)
    return kernel_cases.sparse_reference(H0, mux, muy, Ex, Ey, psi0, kernel_cases.DT)


@pytest.fixture(scope="module")
def tmp_dir(tmp_path_factory):
    return str(tmp_path_factory.mktemp("kernels"))


@pytest.mark.parametrize("threads", [1, 2], ids=["T1", "T2"])
@pytest.mark.parametrize("case_id", list(kernel_cases.CASES))
def test_dispatch_boundaries_match_contract(case_id, threads, tmp_dir):
    results = results_with_threads(threads, tmp_dir)
    assert int(results["threads"]) == threads
    want = expected(case_id)
    np.testing.assert_allclose(results[case_id], want, rtol=0, atol=1e-12 * np.abs(want).max())


def test_empty_pattern_leaves_state_unchanged(tmp_dir):
    # Without any stored entry, H psi = 0 in every stage, also in the parallel product band.
    _, _, _, _, _, psi0 = kernel_cases.problem("N4097-empty-pattern")
    for threads in (1, 2):
        np.testing.assert_array_equal(
            results_with_threads(threads, tmp_dir)["N4097-empty-pattern"], psi0
        )
