"""Observables of a run, converted once for the engine, and their ensemble averages."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np
import scipy.sparse as sp

from trelvanic import _engine, _intake


class Observable(NamedTuple):
    """An observable by its name: the engine's operator, whether it is Hermitian (its
    ⟨ψ|O|ψ⟩ then real), and the CSR form (which symmetry blocks restrict)."""

    name: str
    operator: _engine.SparseOperator
    hermitian: bool
    csr: sp.csr_array


def prepared(observables: Mapping[str, Any] | None, dimension: int) -> list[Observable]:
    """Every observable of a run on a Hamiltonian of this dimension, checked and converted."""
    if observables is None:
        return []
    if not isinstance(observables, Mapping):
        raise TypeError(
            "observables must be a mapping of names to (N, N) operators, e.g. "
            "{'population': P}, not " + type(observables).__name__
        )
    converted = []
    for name, operator in observables.items():
        if not isinstance(name, str):
            raise TypeError(f"observable names must be strings, not {type(name).__name__}")
        csr = _intake.operator_to_csr(f"observables[{name!r}]", operator, dimension)
        engine_operator = _engine.SparseOperator(
            csr.indptr.astype(np.int64), csr.indices.astype(np.int32), csr.data
        )
        converted.append(Observable(name, engine_operator, _intake.is_hermitian(csr), csr))
    return converted


def weighted_sum(weights: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Σ_b weights[b]·values[b] over the member axis, without BLAS: a matrix-vector product
    this small would wake BLAS's thread pool, whose threads then spin for a while and take CPU
    time from the engine."""
    return np.einsum("b,b...->...", weights, values)
