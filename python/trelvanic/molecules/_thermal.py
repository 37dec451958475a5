"""Thermal ensembles: whole degenerate levels with Boltzmann × nuclear-spin weights, over a
basis that must hold the thermal population.

The population of the levels above the basis is summed from the builder's own energy formula
until its terms are negligible, so that the share a basis leaves out is known; a basis that
leaves out more than the cutoff is refused, not renormalised.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from trelvanic.molecules._arguments import real
from trelvanic.units import kelvin

# A stretch of terms beyond the basis below this share of the sum so far ends the sum (the
# Boltzmann factors then fall faster than geometrically): far below the rounding of the weights.
_NEGLIGIBLE = 2.0**-64
# Shares of the population below the rounding of weights that sum to 1 count as nothing.
_ROUNDING = float(np.finfo(float).eps)
# The highest quantum number a sum beyond the basis reaches before it gives up.
_LARGEST_QUANTUM_NUMBER = 1 << 20
_FIRST_STRETCH = 32
_LONGEST_STRETCH = 1 << 16


@dataclass(frozen=True)
class Beyond:
    """The population of the levels above a basis, in the units of the basis' own weights.

    ``weight`` is their total; ``larger_basis(allowed)`` names the smallest basis (e.g.
    "jmax = 41") whose levels beyond weigh less than ``allowed``.
    """

    weight: float
    larger_basis: Callable[[float], str]


def terms_beyond(term: Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]], first: int,
                 reference: float, what: str) -> np.ndarray:
    """``term(n)`` for n = first, first + 1, … until the terms are negligible against
    ``reference`` plus their sum: the weights of the levels above a basis, as an array.

    ``term`` returns each n's weight and whether its levels lie above those of n − 1. The
    levels must rise until the weights die out: where an energy formula turns down first (a
    centrifugal distortion beyond its range, a vibrational ladder that closes), it cannot
    describe the thermal population, and a ValueError says so (``what`` names the quantum
    number).
    """
    stretches, total, start, size = [], reference, first, _FIRST_STRETCH
    while start <= _LARGEST_QUANTUM_NUMBER:
        n = np.arange(start, start + size)
        with np.errstate(over="ignore"):  # where levels turn down, refused below
            weights, rising = term(n)
        stretches.append(weights)
        total += float(np.sum(weights))
        if np.all(weights < _NEGLIGIBLE * total):
            return np.concatenate(stretches)
        if not np.all(rising):
            turn = int(n[np.argmin(rising)])
            raise ValueError(
                f"the energy formula's levels turn down at {what} = {turn} while the thermal "
                "population there is not negligible: the formula (its distortion or "
                "anharmonicity constants) does not hold the ensemble at this temperature"
            )
        start, size = start + size, min(2 * size, _LONGEST_STRETCH)
    raise ValueError(
        f"the thermal population extends beyond {what} = {_LARGEST_QUANTUM_NUMBER}: the "
        "temperature is far too high for the rotational constants"
    )


def smallest_cut(terms: np.ndarray, start: int, allowed: float) -> int:
    """The smallest cut c ≥ start − 1 whose terms beyond (terms[i] belongs to start + i)
    weigh less than ``allowed``."""
    beyond = np.append(np.cumsum(terms[::-1])[::-1], 0.0)  # beyond[i]: the terms from i on
    return start - 1 + int(np.argmax(beyond < allowed))


def thermal_ensemble(energies, level, spin, temperature_kelvin, cutoff, beyond, basis):
    """``(psi0, weights)``: one basis state per row of psi0 (B, N), its weight in ``weights``
    (B,), normalised to sum 1.

    ``level`` labels each basis state's level (states of one label are degenerate: all M of a J,
    and ±K of a top); levels are taken whole, the heaviest per state first, until those left
    out, in the basis and above it, hold less than ``cutoff`` of the population. ``spin`` is
    each state's nuclear-spin statistical weight (0 for states the spin statistics forbid).
    ``beyond(kT, lowest, scale, inside)`` gives the :class:`Beyond` of the levels above the
    basis, for spin weights divided by ``scale`` (``inside``: the weight of the basis);
    ``basis`` describes the basis in messages ("jmax = 5"). Members keep basis order.
    """
    temperature = real("temperature_kelvin", temperature_kelvin, nonnegative=True)
    cutoff = real("cutoff", cutoff, nonnegative=True)
    if cutoff >= 1:
        raise ValueError(f"cutoff must be < 1 (the population share left out), got {cutoff!r}")
    allowed = spin > 0
    if not allowed.any():
        raise ValueError("spin_weights leave every state of the basis with weight 0")
    # Only the ratios of the spin weights count: scaled by the largest, huge ones cannot
    # overflow the sums.
    scale = float(spin.max())
    spin = spin / scale
    lowest = energies[allowed].min()
    kT = kelvin * temperature
    if kT == 0:
        # The limit of zero temperature: the lowest allowed level alone.
        per_state = np.where(allowed & (energies <= lowest), spin, 0.0)
        total = float(per_state.sum())
    else:
        per_state = spin * np.exp(-(energies - lowest) / kT)
        inside = float(per_state.sum())
        tail = beyond(kT, lowest, scale, inside)
        total = inside + tail.weight
        outside = tail.weight / total
        if outside >= cutoff and outside > _ROUNDING:
            raise ValueError(
                f"the basis ({basis}) holds {100 * (1 - outside):.3g} % of the thermal "
                f"population at {temperature:g} K: the levels above it hold "
                f"{100 * outside:.3g} %, not less than cutoff = {cutoff:g}. A basis too small "
                "for the temperature is refused rather than renormalised: use "
                f"{tail.larger_basis(max(cutoff, _ROUNDING) * total)}"
            )

    labels, state_level = np.unique(level, return_inverse=True)
    level_weight = np.bincount(state_level, weights=per_state, minlength=len(labels))
    level_size = np.bincount(state_level, minlength=len(labels))
    share = level_weight / total
    order = np.argsort(-level_weight / level_size, kind="stable")
    order = order[share[order] > 0]
    count = int(np.searchsorted(np.cumsum(share[order]), 1 - cutoff)) + 1
    members = np.flatnonzero(np.isin(state_level, order[:count]))

    psi0 = np.zeros((len(members), len(energies)), dtype=complex)
    psi0[np.arange(len(members)), members] = 1.0
    weights = per_state[members] / per_state[members].sum()
    return psi0, weights
