"""Thermal ensembles: whole degenerate levels with Boltzmann × nuclear-spin weights."""

from __future__ import annotations

import numpy as np
from scipy import constants

from trelvanic.molecules._arguments import real

_HARTREE_PER_KELVIN = constants.k / constants.physical_constants["Hartree energy"][0]


def thermal_ensemble(energies, level, spin, temperature_kelvin, cutoff):
    """``(psi0, weights)``: one basis state per row of psi0 (B, N), its weight in ``weights``
    (B,), normalised to sum 1.

    ``level`` labels each basis state's level (states of one label are degenerate: all M of a J,
    and ±K of a top); levels are taken whole, the heaviest per state first, until those left
    out hold less than ``cutoff`` of the population. ``spin`` is each state's nuclear-spin
    statistical weight (0 for states the spin statistics forbid). Members keep basis order.
    """
    temperature = real("temperature_kelvin", temperature_kelvin, nonnegative=True)
    cutoff = real("cutoff", cutoff, nonnegative=True)
    if cutoff >= 1:
        raise ValueError(f"cutoff must be < 1 (the population share left out), got {cutoff!r}")
    allowed = spin > 0
    if not allowed.any():
        raise ValueError("spin_weights leave every state of the basis with weight 0")
    lowest = energies[allowed].min()
    if temperature == 0:
        # The limit of zero temperature: the lowest allowed level alone.
        per_state = np.where(allowed & (energies <= lowest), spin, 0.0)
    else:
        per_state = spin * np.exp(-(energies - lowest) / (_HARTREE_PER_KELVIN * temperature))

    labels, state_level = np.unique(level, return_inverse=True)
    level_weight = np.bincount(state_level, weights=per_state, minlength=len(labels))
    level_size = np.bincount(state_level, minlength=len(labels))
    share = level_weight / level_weight.sum()
    order = np.argsort(-level_weight / level_size, kind="stable")
    order = order[share[order] > 0]
    count = int(np.searchsorted(np.cumsum(share[order]), 1 - cutoff)) + 1
    members = np.flatnonzero(np.isin(state_level, order[:count]))

    psi0 = np.zeros((len(members), len(energies)), dtype=complex)
    psi0[np.arange(len(members)), members] = 1.0
    weights = per_state[members] / per_state[members].sum()
    return psi0, weights
