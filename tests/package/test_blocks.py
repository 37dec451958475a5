"""Symmetry blocks: members propagated on the blocks of H(t) that their initial states occupy
give what the engine gives on the whole basis (to rounding for RK4, to the tolerance for the
adaptive methods), bit for bit across thread counts, for couplings that split the basis and
couplings that join it."""

import pickle

import numpy as np
import pytest
import scipy.sparse as sp

import trelvanic
from trelvanic import _engine, molecules

METHODS = ["rk4", "dop853", "dop853_interaction"]
DT, STEPS = 0.02, 100
RTOL, ATOL = 1e-10, 1e-12
# A model in reduced units (B = 1), which the builder takes for cm⁻¹ and says so.
with pytest.warns(trelvanic.UnitsWarning, match="B = 1.0 hartree"):
    ROTOR = molecules.LinearRotor(B=1.0, jmax=5, dipole=1.0)  # N = 36


def state(J, M):
    return np.eye(ROTOR.dimension)[ROTOR.index(J=J, M=M)]


def envelope(amplitude=8.0):
    t = np.arange(2 * STEPS + 1) * DT / 2
    return amplitude * np.exp(-(((t - 1.0) / 0.4) ** 2))


def thermal_members():
    """Every |J, M> with J <= 3, one member each: many members per block for most blocks."""
    return np.eye(ROTOR.dimension)[ROTOR.J <= 3]


def spread_members():
    """Superpositions over two blocks of cos²θ, J = 0 with J = 1 (parities) and |1, −1> with
    |2, 1> (values of M), beside members on one block."""
    return np.array([
        (state(0, 0) + 1j * state(1, 0)) / np.sqrt(2),
        state(2, 0),
        (state(1, -1) - state(2, 1)) / np.sqrt(2),
        state(3, 1),
        state(1, 0),
    ])


def isolated_levels():
    """Levels 0 and 3 form blocks of their own: level 0 stores nothing at all (a dense H0's
    zero is not stored), level 3 only its energy."""
    H0 = np.diag([0.0, 1.0, 2.0, 3.0])
    V = sp.csr_array(([1.0, 1.0], ([1, 2], [2, 1])), shape=(4, 4))
    # The last member occupies every block, so its call is the whole basis's.
    psi0 = np.array([[1, 0, 0, 0], [0, 0, 0, 1], [0, 1, 0, 0], [1, 1, 0, 1j]])
    return H0, {"u": V}, {"u": 3.0}, psi0, {"P1": sp.diags_array([0.0, 1.0, 0.0, 0.0])}


# name: (H0, couplings, controls' amplitudes, psi0, observables); a control amplitude given per
# member makes that control (B, L).
CASES = {
    "z polarisation, cos²θ": (
        ROTOR.H0, {"E0^2": -ROTOR.cos2_theta}, {"E0^2": 8.0}, thermal_members(),
        {"cos2": ROTOR.cos2_theta, **ROTOR.projectors("J", [0, 2])}),
    "z polarisation, dipole, a field per member": (
        ROTOR.H0, {"Ez": -ROTOR.muz}, {"Ez": np.linspace(2.0, 6.0, 16)}, thermal_members(),
        {"cos": ROTOR.cos_theta}),
    "x polarisation joins the M blocks": (
        ROTOR.H0, {"Ex": -ROTOR.mux}, {"Ex": 5.0}, thermal_members(),
        {"cos2": ROTOR.cos2_theta, "sin cos": ROTOR.sin_theta_cos_phi}),
    "members over two blocks, an observable coupling them": (
        ROTOR.H0, {"E0^2": -ROTOR.cos2_theta}, {"E0^2": 8.0}, spread_members(),
        {"cos": ROTOR.cos_theta, "non-Hermitian": sp.csr_array(ROTOR.cos_theta) * 1j
         + ROTOR.sin_theta_cos_phi}),
    "one state for fields per member": (
        ROTOR.H0, {"E0^2": -ROTOR.cos2_theta}, {"E0^2": np.array([2.0, 5.0, 8.0])}, state(2, 1),
        {"cos2": ROTOR.cos2_theta}),
    "one block: xz polarisation": (
        ROTOR.H0, {"Ex": -ROTOR.mux, "Ez": -ROTOR.muz}, {"Ex": 4.0, "Ez": 3.0}, thermal_members(),
        {"cos2": ROTOR.cos2_theta}),
    "levels that no term couples": isolated_levels(),
}


def controls_of(amplitudes):
    return {name: envelope(a) if np.ndim(a) == 0 else np.asarray(a)[:, None] * envelope(1.0)
            for name, a in amplitudes.items()}


def full_basis(G, psi0, controls, method, times, saves, observables):
    """The engine on the whole basis: (final states, norms, ⟨O⟩ per member, states)."""
    psi = np.atleast_2d(np.asarray(psi0, dtype=np.complex128))
    u = [np.atleast_2d(controls[name]) for name in G.controls]
    members = max(len(a) for a in u)
    stacked = np.ascontiguousarray(np.stack([np.broadcast_to(a, (members, a.shape[1]))
                                             for a in u]))
    csr = [sp.csr_array(op) for op in observables.values()]
    operators = [_engine.SparseOperator(c.indptr.astype(np.int64), c.indices.astype(np.int32),
                                        c.data.astype(np.complex128)) for c in csr]
    common = dict(observables=operators, store_states=True, threads=1, norm_bound=1e-2)
    if method == "rk4":
        r = _engine.propagate_rk4(G._engine, psi, stacked, dt=DT, save_steps=saves, **common)
    else:
        r = _engine.propagate_dop853(G._engine, psi, stacked, sample_spacing=DT / 2,
                                     save_times=times, t_end=STEPS * DT, rtol=RTOL, atol=ATOL,
                                     interaction_picture=method == "dop853_interaction",
                                     **common)
    return r.final_state, r.norms, r.expect, r.states


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", list(CASES))
def test_blocks_give_the_full_basis_run(case, method):
    h0, couplings, amplitudes, psi0, observables = CASES[case]
    G = trelvanic.ControlHamiltonian(h0, couplings)
    controls = controls_of(amplitudes)
    # RK4 saves on the grid; the adaptive methods anywhere, from their dense output.
    save_times = (np.array([0, 7, 50, 51, 100]) * DT if method == "rk4"
                  else np.array([0.0, 0.137, 0.9, 1.51, STEPS * DT]))
    options = dict(save_times=save_times, observables=observables, store_states=True,
                   method=method, **({} if method == "rk4" else {"rtol": RTOL, "atol": ATOL}))
    one, two = (G.propagate(psi0, controls, DT, threads=t, **options) for t in (1, 2))
    for a, b in [(one.final_state, two.final_state), (one.states, two.states),
                 (one.norm, two.norm), *zip(one.expect.values(), two.expect.values(), strict=True)]:
        np.testing.assert_array_equal(a, b)

    final, norms, expect, states = full_basis(G, psi0, controls, method, one.times,
                                              one.save_steps, observables)
    if np.ndim(psi0) == 1 and np.ndim(one.norm) == 1:
        final, norms, states, expect = final[0], norms[0], states[0], [e[0] for e in expect]
    tolerance = 1e-13 if method == "rk4" else 1e-7
    np.testing.assert_allclose(one.final_state, final, rtol=0, atol=tolerance)
    np.testing.assert_allclose(one.states, states, rtol=0, atol=tolerance)
    np.testing.assert_allclose(one.norm, norms, rtol=0, atol=tolerance)
    for name, raw in zip(observables, expect, strict=True):
        hermitian = name != "non-Hermitian"
        np.testing.assert_allclose(one.expect[name], raw.real if hermitian else raw, rtol=0,
                                   atol=tolerance)
    # Amplitudes outside a member's blocks stay exactly zero, as they do on the whole basis.
    np.testing.assert_array_equal(one.final_state == 0, final == 0)
    if case == "one block: xz polarisation":  # the path of a single block is the whole basis
        np.testing.assert_array_equal(one.final_state, final)
        np.testing.assert_array_equal(one.states, states)


@pytest.mark.parametrize("method", METHODS)
def test_weighted_averages_over_blocks(method):
    """The ensemble average combines every member's value with its weight, across blocks."""
    psi0 = thermal_members()
    weights = np.exp(-ROTOR.energies[ROTOR.J <= 3] / 3.0)
    G = trelvanic.ControlHamiltonian(ROTOR.H0, {"E0^2": -ROTOR.cos2_theta})
    controls = {"E0^2": envelope()}
    observables = {"cos2": ROTOR.cos2_theta}
    per_member = G.propagate(psi0, controls, DT, observables=observables, save_every=10,
                             method=method)
    averaged = G.propagate(psi0, controls, DT, observables=observables, save_every=10,
                           method=method, weights=weights)
    expected = weights @ per_member.expect["cos2"] / weights.sum()
    np.testing.assert_allclose(averaged.expect["cos2"], expected, rtol=0, atol=1e-15)
    # The pulse aligns the ensemble: not a trace that is flat at 1/3.
    assert averaged.expect["cos2"].max() > 0.4


def test_a_failing_member_is_named_by_its_index_in_the_batch():
    """The engine numbers the members of each block's call from 0; the message must name the
    caller's member."""
    psi0 = thermal_members()
    amplitude = np.full(len(psi0), 1.0)
    bad = int(np.flatnonzero((ROTOR.J[ROTOR.J <= 3] == 3) & (ROTOR.M[ROTOR.J <= 3] == 2))[0])
    amplitude[bad] = 4e3  # dt·‖H‖ far beyond RK4's stability limit for this member alone
    G = trelvanic.ControlHamiltonian(ROTOR.H0, {"E0^2": -ROTOR.cos2_theta})
    with pytest.warns(trelvanic.StabilityWarning), \
            pytest.raises(FloatingPointError, match=rf"member {bad} "):
        G.propagate(psi0, controls_of({"E0^2": amplitude}), DT)


def test_prepared_blocks_leave_equality_digest_and_pickles_alone():
    G = trelvanic.ControlHamiltonian(ROTOR.H0, {"E0^2": -ROTOR.cos2_theta})
    fresh = trelvanic.ControlHamiltonian(ROTOR.H0, {"E0^2": -ROTOR.cos2_theta})
    G.propagate(thermal_members(), {"E0^2": envelope()}, DT)  # prepares its blocks
    copy = pickle.loads(pickle.dumps(G))
    assert G == fresh == copy and G.digest == fresh.digest == copy.digest
    assert len(pickle.dumps(G)) == len(pickle.dumps(fresh))
    a = G.propagate(spread_members(), {"E0^2": envelope()}, DT, method="dop853_interaction")
    b = copy.propagate(spread_members(), {"E0^2": envelope()}, DT, method="dop853_interaction")
    np.testing.assert_array_equal(a.final_state, b.final_state)
