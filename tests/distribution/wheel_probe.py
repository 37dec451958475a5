"""A detuned Rabi flop through both extensions, run by test_wheel.py in the environment that the
wheel was installed into (as a script, printing JSON) and in the test's own (imported), so
that the two can be compared."""

import json
import sys

import _trelvanic
import numpy as np
import scipy.sparse as sp

import trelvanic

RABI, DETUNING = 0.3, 0.4           # Ω and Δ: the generalised Rabi frequency W = 0.5
DT, STEPS, SAVE_EVERY = 0.01, 2000, 50


def rabi_flop():
    """H = [[0, Ω/2], [Ω/2, Δ]] as H0 − Ex·mux with a constant Ex = −Ω/2, from |0⟩ and |1⟩:
    the upper population of the first member and the lower one of the second at the saved
    times, and the native module's final state from |0⟩."""
    H0 = sp.csr_matrix(np.diag([0.0, DETUNING]).astype(complex))
    mux = sp.csr_matrix(np.array([[0, 1], [1, 0]], dtype=complex))
    muy = sp.csr_matrix((2, 2), dtype=complex)
    Ex = np.full(2 * STEPS + 1, -RABI / 2)
    Ey = np.zeros_like(Ex)
    # Two threads, each with a member of its own: the OpenMP runtime that the wheel carries runs.
    res = trelvanic.Hamiltonian(H0, mux, muy).propagate(
        np.eye(2), Ex, Ey, DT, observables={"upper": sp.diags([0.0, 1.0])},
        save_every=SAVE_EVERY, threads=2,
    )
    native = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, np.array([1, 0], dtype=complex),
                                       DT, False, 1, False)[0]  # fmt: skip
    return {
        "times": res.times.tolist(),
        "flipped": [res.expect["upper"][0].tolist(), (1 - res.expect["upper"][1]).tolist()],
        "native_final": [native.real.tolist(), native.imag.tolist()],
        "omp_max_threads": _trelvanic.get_omp_max_threads(),
        "files": [trelvanic.__file__, _trelvanic.__file__],
    }


if __name__ == "__main__":
    json.dump(rabi_flop(), sys.stdout)
