"""Ctrl-C in the middle of a long propagation, as a user presses it.

Run as a module: `python -m helpers.interrupt_check NAME` prints "ready" and starts a call of
the entry NAME that would run for minutes. A SIGINT sent during it must end the call with
KeyboardInterrupt; the script then prints a JSON record of when that happened (monotonic clock)
and whether calls made afterwards still give the right results.
"""

import json
import sys
import time

import _trelvanic
import numpy as np
import scipy.sparse as sp
from helpers.entry_table import ENTRIES, ORDER, small_problem

N = 20_000
# Far beyond the patience of any test: only an interrupt ends the call in time.
STEPS = 200_000


def hermitian_band(rng, scale):
    """A Hermitian band matrix with five diagonals; all such matrices share one structure."""
    offsets = range(3)
    upper = sp.diags(
        [rng.normal(size=N - k) + 1j * rng.normal(size=N - k) for k in offsets],
        list(offsets),
        format="csr",
    )
    return sp.csr_matrix(scale * (upper + upper.conj().T))


def long_problem(entry):
    rng = np.random.default_rng(3)
    H0, mux, muy = (hermitian_band(rng, scale) for scale in (1.0, 0.1, 0.1))
    if entry.csc:
        H0, mux, muy = (sp.csc_matrix(M) for M in (H0, mux, muy))
    field = np.cos(0.01 * np.arange(2 * STEPS + 1))
    psi0 = np.full(N, 1 / np.sqrt(N), dtype=complex)
    return dict(zip(ORDER, (H0, mux, muy, field, -field, psi0, 1e-3, False, 1, False), strict=True))


def cache_still_right(p):
    """A short call on the interrupted call's matrices equals the uncached propagation."""
    short = {**p, "Ex": p["Ex"][:11], "Ey": p["Ey"][:11]}
    args = [short[k] for k in ORDER]
    cached = _trelvanic.trelvane_eigen_cached(*args)
    return bool(np.array_equal(cached, _trelvanic.trelvane_eigen(*args)))


def main(name):
    entry = ENTRIES[name]
    p = long_problem(entry)
    print("ready", flush=True)
    try:
        entry.call(p)
    except KeyboardInterrupt:
        interrupted_at = time.monotonic()
    else:
        interrupted_at = None
    small = small_problem(entry, np.random.default_rng(4))
    usable = bool(np.allclose(entry.call(small), entry.oracle(**small), rtol=1e-12, atol=1e-12))
    record = {"interrupted_at": interrupted_at, "usable": usable}
    if name == "trelvane_eigen_cached":
        record["cache_still_right"] = cache_still_right(p)
    print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
