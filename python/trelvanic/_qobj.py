"""QuTiP ``Qobj`` operators and kets where the package takes matrices and states.

Duck-typed on the object itself, so that nothing here imports QuTiP: a ``Qobj`` can only reach
these functions from a process that has already imported it.
"""

from __future__ import annotations

from typing import Any

import numpy as np


def is_qobj(value: Any) -> bool:
    """True for a QuTiP ``Qobj`` (also a subclass), without importing QuTiP."""
    return any(
        cls.__name__ == "Qobj" and cls.__module__.startswith("qutip") for cls in type(value).__mro__
    )


def operator(name: str, value: Any) -> Any:
    """The matrix of a ``Qobj`` operator: a SciPy sparse matrix for sparse storage, else a
    dense array; a ket, bra or superoperator is refused with the conversion to use."""
    if not value.isoper:
        raise TypeError(
            f"{name} is a QuTiP {value.type} of dims {value.dims}, but an operator is expected "
            "(a Qobj with isoper True, e.g. psi * psi.dag() for the projector on a ket)"
        )
    return value.data_as()


def state(name: str, value: Any) -> np.ndarray:
    """The amplitudes of a ``Qobj`` ket, shape (N,); anything else is refused with the
    conversion to use."""
    if value.isket:
        return np.asarray(value.full()).ravel()
    if value.isbra:
        hint = f"pass the ket, {name}.dag()"
    elif value.isoper:
        hint = (
            "for a density matrix, propagate its eigenvectors as members weighted by its "
            f"eigenvalues (weights, kets = {name}.eigenstates()); for a propagator, its "
            f"columns as members ({name}.full().T)"
        )
    else:
        hint = "pass a ket"
    raise TypeError(f"{name} is a QuTiP {value.type} of dims {value.dims}, not a ket: {hint}")


def states(name: str, value: Any) -> Any:
    """A ``Qobj`` ket, or a list or tuple of them, as (N,) or (B, N) amplitudes; any other
    value unchanged."""
    if is_qobj(value):
        return state(name, value)
    if isinstance(value, (list, tuple)) and value and all(map(is_qobj, value)):
        return np.stack([state(f"{name}[{i}]", ket) for i, ket in enumerate(value)])
    return value
