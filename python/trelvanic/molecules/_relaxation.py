"""Collisional relaxation of a rotor in a gas as Lindblad jump operators: a secular rate model."""

from __future__ import annotations

from typing import Any

import numpy as np

from trelvanic import units
from trelvanic._jump_operators import JumpOperators

_ATM_PER_BAR = 1 / 1.01325
_HITRAN_REFERENCE_TEMPERATURE = 296.0
_M_LAWS = ("conserved", "randomised")
_DELTA_J = ("even", "any")


def _non_negative(name: str, value: Any) -> float:
    value = float(value)
    if not np.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be finite and >= 0, got {value}")
    return value


def _connected_pairs(J: np.ndarray, M: np.ndarray, quantum_numbers: dict[str, np.ndarray],
                     delta_j: str, m_law: str) -> tuple[np.ndarray, np.ndarray]:
    """Every ordered pair (i, j) of states of different J that collisions connect: equal in
    the other quantum numbers, in M when M is kept and in the parity of J for even ΔJ. Formed
    group by group, never as all N² pairs."""
    keys = [values for name, values in quantum_numbers.items() if name not in ("J", "M")]
    if m_law == "conserved":
        keys.append(M)
    if delta_j == "even":
        keys.append(J % 2)
    group = np.unique(np.stack(keys), axis=1, return_inverse=True)[1].ravel() if keys else (
        np.zeros(len(J), dtype=np.int64))
    order = np.argsort(group, kind="stable")
    sizes = np.bincount(group)
    starts = np.cumsum(sizes) - sizes
    per_state = sizes[group[order]]
    k = np.arange(int(per_state.sum())) - np.repeat(np.cumsum(per_state) - per_state, per_state)
    i = np.repeat(order, per_state)
    j = order[np.repeat(starts[group[order]], per_state) + k]
    distinct = J[i] != J[j]
    return i[distinct], j[distinct]


def collisional_relaxation(
    rotor: Any,
    temperature_kelvin: float,
    pressure_bar: float,
    *,
    gap_rate: float = 0.0,
    gap_exponent: float = 1.0,
    broadening: Any = 0.0,
    temperature_exponent: float = 0.0,
    delta_j: str = "even",
    m_law: str = "conserved",
) -> JumpOperators:
    """The jump operators of collisions of a rotor with a gas at temperature T and pressure p,
    for :class:`trelvanic.MasterEquation`.

    The model is secular: collisions move populations between states at fixed rates and damp
    each coherence, and never turn a population into a coherence or one coherence into
    another (no line mixing).

    State-to-state rates follow the exponential-gap law. For states i and j of energies
    E_i < E_j that the selection rules connect, the downward rate is

        k(j → i) = a · p · exp(−β·(E_j − E_i)/kT) · g_ij,

    and the upward rate follows from detailed balance at the gas temperature,
    k(i → j) = k(j → i)·exp(−(E_j − E_i)/kT), so that the Boltzmann populations of the states
    the collisions connect are the steady state. The M dependence: with
    ``m_law="conserved"`` collisions keep M (g_ij = 1 for equal M, 0 otherwise: the usual
    M-diagonal approximation, which relaxes each M on its own and never reorients); with
    ``m_law="randomised"`` the molecule leaves a collision in any M′ of the new level
    (g_ij = 1/√((2J_i + 1)(2J_j + 1)), symmetric so that detailed balance holds state by state;
    it relaxes the alignment of the populations too). Collisions keep every quantum number
    other than J and M (K of a symmetric top, v of a vibrating rotor); ``delta_j="even"``
    allows even ΔJ only (a symmetric linear molecule such as CO₂ keeps the parity of J),
    ``"any"`` every ΔJ ≠ 0.

    Coherences: ρ_ij of levels J_i and J_j decays at the width of the line between them, in
    HITRAN's form: the half width at half maximum p·γ(T) with γ(T) = γ·(296 K/T)^n (γ in cm⁻¹/atm,
    ``broadening``, averaged over the two levels, (γ_Ji + γ_Jj)/2), a decay rate of
    2πc·p·γ(T) per second. The state-to-state rates contribute ½(k_i + k_j) of it (k_i the
    total rate out of i); pure dephasing of each state, √(2 g_i)·|i⟩⟨i| with
    g_i = max(0, πc·p·γ_Ji(T) − ½ k_i), makes up the rest, so that ρ_ij decays at
    2πc·p·(γ_Ji + γ_Jj)/2(T) wherever the rates alone do not exceed it. Coherences between
    states of one level (different M, which a field along z does not create) dephase as well.

    Limits: a secular, Markovian model of binary collisions (impact approximation: collisions
    short against the time steps and the rotational periods, pressures of a few tens of bar
    at most); no line mixing and no transfer of coherence, so the echoes and the non-secular
    narrowing of the revivals seen at high pressure are beyond it; one temperature-independent
    β and an M dependence that is either none or complete randomisation.

    Parameters
    ----------
    rotor : LinearRotor, SymmetricTop or VibratingRotor
        Its states (J, M and the other quantum numbers) and energies.
    temperature_kelvin : float
        The gas temperature T (> 0).
    pressure_bar : float
        The gas pressure p (≥ 0).
    gap_rate : float
        a, the exponential-gap law's rate at zero gap, in cm⁻¹/atm (a rate of 2πc·a·p per
        second); 0 for pure dephasing.
    gap_exponent : float
        β ≥ 0 of the exponential-gap law.
    broadening : float or array_like of shape (jmax + 1,)
        γ, the HWHM broadening coefficient at 296 K in cm⁻¹/atm, one for all levels or one
        per J.
    temperature_exponent : float
        n of HITRAN's γ(T) = γ·(296 K/T)^n.
    delta_j : {"even", "any"}
        The ΔJ the collisions allow.
    m_law : {"conserved", "randomised"}
        The M dependence of the rates (above).

    Returns
    -------
    trelvanic.JumpOperators
        One operator √k(i → j)·|j⟩⟨i| per nonzero rate, then one √(2 g_i)·|i⟩⟨i| per
        dephasing state, as one table (indexing gives each as a CSR array).
    """
    if m_law not in _M_LAWS:
        raise ValueError(f"m_law must be one of {_M_LAWS}, got {m_law!r}")
    if delta_j not in _DELTA_J:
        raise ValueError(f"delta_j must be one of {_DELTA_J}, got {delta_j!r}")
    if not float(temperature_kelvin) > 0:
        raise ValueError(f"temperature_kelvin must be > 0, got {temperature_kelvin!r}")
    pressure = _non_negative("pressure_bar", pressure_bar) * _ATM_PER_BAR
    a = _non_negative("gap_rate", gap_rate)
    beta = _non_negative("gap_exponent", gap_exponent)
    quantum_numbers = getattr(rotor, "_quantum_numbers", None)
    if quantum_numbers is None or "J" not in quantum_numbers or "M" not in quantum_numbers:
        raise TypeError("rotor must be a LinearRotor, SymmetricTop or VibratingRotor")
    J, M = rotor.J, rotor.M
    n = len(J)
    kT = units.kelvin * float(temperature_kelvin)
    gamma = np.broadcast_to(np.asarray(broadening, dtype=float), (int(J.max()) + 1,))
    if np.any(~np.isfinite(gamma)) or np.any(gamma < 0):
        raise ValueError("broadening must be finite and >= 0")
    width = gamma * (_HITRAN_REFERENCE_TEMPERATURE / float(temperature_kelvin)) ** float(
        temperature_exponent
    )

    i, j = _connected_pairs(J, M, quantum_numbers, delta_j, m_law)
    energy = rotor.energies
    gap = np.abs(energy[j] - energy[i])
    g = 1.0 if m_law == "conserved" else 1 / np.sqrt((2 * J[i] + 1) * (2 * J[j] + 1))
    downward = a * pressure * units.cm_inv * np.exp(-beta * gap / kT) * g
    # i → j: downward where E_j < E_i, else the downward rate times the Boltzmann factor.
    rate = np.where(energy[j] < energy[i], downward, downward * np.exp(-gap / kT))
    keep = rate > 0
    i, j, rate = i[keep], j[keep], rate[keep]
    out_rate = np.bincount(i, rate, n)
    # γ·units.cm_inv is 2πc·γ in atomic units of angular frequency.
    dephasing = np.maximum(0.0, 0.5 * pressure * width[J] * units.cm_inv - 0.5 * out_rate)
    dephased = np.flatnonzero(dephasing > 0)
    # One entry per operator: √k(i → j) at (j, i), then √(2 g) at (state, state).
    rows = np.concatenate([j, dephased])
    cols = np.concatenate([i, dephased])
    values = np.sqrt(np.concatenate([rate, 2 * dephasing[dephased]]))
    return JumpOperators(n, np.arange(len(rows)), rows, cols, values)
