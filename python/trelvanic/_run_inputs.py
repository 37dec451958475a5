"""The inputs of a run: psi0 and the controls, converted and checked against each other."""

from __future__ import annotations

from typing import Any

import numpy as np

from trelvanic import _guards, _intake


def joined(names: list[str], conjunction: str = "and") -> str:
    """'a', 'a and b', 'a, b and c'."""
    if len(names) <= 1:
        return "".join(names)
    return f"{', '.join(names[:-1])} {conjunction} {names[-1]}"


class Ensemble:
    """psi0 and the controls of a run, converted and checked against each other: the members,
    their number and the grid. The arrays are the caller's where they already have the dtype
    and layout the engine reads, so that a check of a large ensemble copies nothing.

    Attributes
    ----------
    psi : ndarray of complex128, shape (N,) or (B, N)
        The initial states, with the caller's shape.
    fields : list of ndarray of float64, shape (L,) or (B, L)
        The samples of every control, in the order of the couplings.
    names : list of str
        The controls' argument names ("Ex", "controls['a']"), for messages.
    sizes : dict of str to int
        The member count of every batched argument, by argument name.
    norms : ndarray of float64, shape (B,) or (1,)
        ‖ψ(0)‖ of every row of psi (one row when psi0 is not batched).
    """

    __slots__ = ("psi", "fields", "names", "sizes", "norms")

    def __init__(self, dimension: int, psi0: Any, controls: list[tuple[str, Any]]) -> None:
        """psi0 for a Hamiltonian of ``dimension`` N, and ``controls``: (argument name,
        samples) of u_1 … u_K in the order of the couplings."""
        psi = _intake.state_array("psi0", psi0, dimension)
        if psi.shape[-1] != dimension:
            raise ValueError(
                f"psi0 has shape {psi.shape}, but the Hamiltonian has dimension {dimension}; "
                f"psi0 must be (N,) or (B, N) with N = {dimension}"
            )
        names = [name for name, _ in controls]
        fields = [_intake.real_array(name, value, (1, 2)) for name, value in controls]
        samples = fields[0].shape[-1]
        for name, u in zip(names[1:], fields[1:], strict=True):
            if u.shape[-1] != samples:
                raise ValueError(
                    f"{names[0]} has {samples} samples but {name} has {u.shape[-1]}; all of "
                    "them must be sampled on the same grid"
                )
        if samples % 2 == 0:
            options = f"{samples + 1} samples for {samples // 2} steps"
            if samples >= 2:
                options = f"{samples - 1} samples for {samples // 2 - 1} steps or " + options
            raise ValueError(
                f"{joined(names)} {'have' if len(names) > 1 else 'has'} {samples} samples, but "
                "the half-step grid (t_j = j·dt/2) of `steps` steps holds 2·steps + 1 samples: "
                f"pass {options}"
            )
        sizes = {
            name: a.shape[0]
            for name, a in zip(["psi0", *names], [psi, *fields], strict=True)
            if a.ndim == 2
        }
        if len(set(sizes.values())) > 1:
            detail = ", ".join(f"{k} has {v}" for k, v in sizes.items())
            raise ValueError(f"the batch sizes differ ({detail} members); they must be equal")
        if 0 in sizes.values():
            raise ValueError("the batch is empty: a batched argument has 0 members")
        self.norms = _guards.initial_norms(psi.reshape(-1, dimension), "psi0" in sizes)
        self.psi, self.fields, self.names, self.sizes = psi, fields, names, sizes

    @property
    def batched(self) -> bool:
        """True when any argument has a member axis."""
        return bool(self.sizes)

    @property
    def states_batched(self) -> bool:
        """True when psi0 has a member axis (one state per member)."""
        return "psi0" in self.sizes

    @property
    def members(self) -> int:
        """B, or 1 when nothing is batched."""
        return next(iter(self.sizes.values()), 1)

    @property
    def samples(self) -> int:
        """L, the samples of every control."""
        return int(self.fields[0].shape[-1])

    @property
    def steps(self) -> int:
        """The grid steps the samples span."""
        return (self.samples - 1) // 2

    def normalised_weights(self, weights: Any) -> np.ndarray | None:
        """The ensemble weights scaled to sum 1 (None for none): they need a batch, one
        weight per member."""
        if weights is None:
            return None
        if not self.batched:
            raise ValueError(
                f"weights need a batch: pass {joined(['psi0', *self.names], 'or')} with a "
                "leading axis B"
            )
        return _intake.normalised_weights("weights", weights, self.members)
