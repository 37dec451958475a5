"""Checks and conversions of the arguments users pass: matrices, states, fields, numbers.

Every failure raises TypeError or ValueError with a message that names the argument and says
what was expected. Sparse matrices of any SciPy format are turned into canonical CSR (sorted,
summed duplicates, complex128) by paths that cannot read or write outside their arrays, even
when the matrix's arrays were corrupted after it was built.
"""

from __future__ import annotations

import numbers
import operator
from typing import Any

import numpy as np
import scipy.sparse as sp

from trelvanic import _qobj
from trelvanic._warnings import UnitsWarning, warn

_INDEX_LIMIT = 2**31 - 1  # the engine's column indices are 32-bit
_SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)


def _numeric_dtype(name: str, dtype: np.dtype, what: str) -> None:
    if dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold numbers, but its {what} has dtype {dtype}")


def _check_finite(name: str, values: np.ndarray) -> None:
    if not np.all(np.isfinite(values)):
        bad = int(np.size(values) - np.count_nonzero(np.isfinite(values)))
        raise ValueError(f"{name} holds {bad} non-finite value(s) (NaN or inf); all must be finite")


def _index_array(name: str, array: Any, what: str) -> np.ndarray:
    array = np.asarray(array)
    if array.ndim != 1 or array.dtype.kind not in "iu":
        raise ValueError(
            f"{name} has a corrupted structure: its {what} must be a 1-D integer array, "
            f"not {array.dtype} with shape {array.shape}"
        )
    return array.astype(np.int64, copy=False)


def _coo_to_csr(name: str, shape: tuple[int, int], row: Any, col: Any, data: Any) -> sp.csr_array:
    """CSR from coordinate arrays after checking every coordinate against the shape."""
    row = _index_array(name, row, "row index array")
    col = _index_array(name, col, "column index array")
    data = np.asarray(data)
    if not (len(row) == len(col) == data.size) or data.ndim != 1:
        raise ValueError(
            f"{name} has a corrupted structure: {len(row)} row indices, {len(col)} column "
            f"indices and {data.size} values must be three 1-D arrays of equal length"
        )
    for what, index, limit in (("row", row, shape[0]), ("column", col, shape[1])):
        if index.size and (index.min() < 0 or index.max() >= limit):
            raise ValueError(
                f"{name} has a corrupted structure: a {what} index lies outside [0, {limit})"
            )
    return sp.csr_array((data, (row, col)), shape=shape)


def _lil_to_csr(name: str, M: Any) -> sp.csr_array:
    rows, values = M.rows, M.data
    if len(rows) != M.shape[0] or len(values) != M.shape[0]:
        raise ValueError(f"{name} has a corrupted structure: it must hold one list per row")
    counts = [len(r) for r in rows]
    if counts != [len(v) for v in values]:
        raise ValueError(
            f"{name} has a corrupted structure: a row holds a different number of column "
            "indices and values"
        )
    row = np.repeat(np.arange(M.shape[0], dtype=np.int64), counts)
    col = np.fromiter((c for r in rows for c in r), dtype=np.int64, count=sum(counts))
    data = np.array([v for vs in values for v in vs], dtype=M.dtype)
    return _coo_to_csr(name, M.shape, row, col, data)


def _dok_to_csr(name: str, M: Any) -> sp.csr_array:
    items = list(M.items())
    try:
        keys = np.array([k for k, _ in items], dtype=np.int64).reshape(-1, 2)
    except (TypeError, ValueError):
        raise ValueError(
            f"{name} has a corrupted structure: a key is not a (row, column) pair"
        ) from None
    data = np.array([v for _, v in items], dtype=M.dtype)
    return _coo_to_csr(name, M.shape, keys[:, 0], keys[:, 1], data)


def _compressed_to_csr(name: str, M: Any) -> sp.csr_array:
    """CSR/CSC/BSR: SciPy's full structural check on a copy, then conversion."""
    try:
        M = M.copy()
        M.check_format(full_check=True)
    except (ValueError, TypeError, IndexError) as error:
        raise ValueError(f"{name} has a corrupted structure ({M.format} format): {error}") from None
    if M.format != "bsr":
        # SciPy's check skips the order of the pointers when nothing is stored.
        if np.any(np.diff(M.indptr) < 0):
            raise ValueError(f"{name} has a corrupted structure: its indptr decreases")
    return sp.csr_array(M.tocsr())


def _refuse_masked(name: str, value: Any) -> None:
    """A masked array's mask would be dropped by the conversion, silently: refuse it."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(
            f"{name} is a numpy.ma.MaskedArray, whose mask would be ignored; pass a plain "
            f"array, e.g. {name}.filled(0)"
        )


def _check_square_shape(name: str, shape: tuple[int, ...], dimension: int | None) -> None:
    """Refuse a shape that is not N x N with 1 <= N <= the index limit (and N = dimension when
    given), from the shape alone: before any conversion allocates in proportion to it."""
    if len(shape) != 2:
        raise ValueError(f"{name} must be a 2-D matrix, but it has shape {shape}")
    rows, cols = shape
    if rows != cols:
        raise ValueError(f"{name} must be square (N x N), but it has shape {shape}")
    if rows == 0:
        raise ValueError(f"{name} is empty (shape {shape}); it must be N x N with N >= 1")
    if rows > _INDEX_LIMIT:
        raise ValueError(f"{name} has dimension {rows}; at most {_INDEX_LIMIT} is supported")
    if dimension is not None and rows != dimension:
        raise ValueError(
            f"{name} has shape {shape}, but the Hamiltonian has dimension {dimension}"
        )


def sparse_to_csr(name: str, M: Any) -> sp.csr_array:
    """Any SciPy sparse matrix or array, checked, as canonical complex128 CSR."""
    shape = M.shape
    if len(shape) != 2:
        raise ValueError(f"{name} must be a 2-D matrix, but it has shape {shape}")
    _numeric_dtype(name, np.dtype(M.dtype), "data")
    fmt = M.format
    if fmt in ("csr", "csc", "bsr"):
        csr = _compressed_to_csr(name, M)
    elif fmt == "lil":
        csr = _lil_to_csr(name, M)
    elif fmt == "dok":
        csr = _dok_to_csr(name, M)
    elif fmt == "coo":
        coords = getattr(M, "coords", None)
        row, col = coords if coords is not None else (M.row, M.col)
        csr = _coo_to_csr(name, shape, row, col, M.data)
    else:
        # DIA and any other format: SciPy's conversion to coordinates uses array masks only.
        coo = M.tocoo()
        csr = _coo_to_csr(name, shape, coo.row, coo.col, coo.data)
    csr = sp.csr_array(csr, dtype=np.complex128)
    csr.sum_duplicates()
    _check_finite(name, csr.data)
    return csr


def operator_to_csr(name: str, M: Any, dimension: int | None = None) -> sp.csr_array:
    """A square matrix (SciPy sparse of any format, dense array-like, or a QuTiP operator) as
    canonical CSR."""
    if _qobj.is_qobj(M):
        M = _qobj.operator(name, M)
    if sp.issparse(M):
        # A sparse shape costs nothing to hold, but CSR needs a pointer per row.
        _check_square_shape(name, M.shape, dimension)
        return sparse_to_csr(name, M)
    _refuse_masked(name, M)
    try:
        dense = np.asarray(M)
    except Exception as error:  # noqa: BLE001 - any failure means "not a matrix"
        raise TypeError(f"{name} must be a SciPy sparse matrix or a 2-D array") from error
    if dense.dtype == object:
        raise TypeError(
            f"{name} must be a SciPy sparse matrix or a 2-D numeric array, "
            f"not {type(M).__name__}"
        )
    _numeric_dtype(name, dense.dtype, "array")
    _check_square_shape(name, dense.shape, dimension)
    _check_finite(name, dense)
    csr = sp.csr_array(dense.astype(np.complex128))
    csr.sum_duplicates()
    return csr


def is_hermitian(csr: sp.csr_array) -> bool:
    """True when the matrix equals its conjugate transpose up to rounding of its entries."""
    difference = csr - csr.conj().T
    if difference.nnz == 0:
        return True
    scale = np.max(np.abs(csr.data)) if csr.nnz else 0.0
    return bool(np.max(np.abs(difference.data)) <= 1e-13 * scale)


def _numeric_array(name: str, value: Any, ndims: tuple[int, ...], dtype: type) -> np.ndarray:
    """A finite, C-contiguous and aligned array of the dtype (an array unpickled from a network
    frame may sit at any address), of one of the given numbers of dimensions."""
    _refuse_masked(name, value)
    array = np.asarray(value)
    allowed = "biufc" if dtype is np.complex128 else "biuf"
    if array.dtype.kind not in allowed:
        if array.dtype.kind == "c":
            raise TypeError(f"{name} must be real, not complex")
        raise TypeError(f"{name} must be an array of numbers, not {array.dtype}")
    if array.ndim not in ndims:
        raise ValueError(
            f"{name} must have {' or '.join(map(str, ndims))} dimension(s), "
            f"but it has shape {array.shape}"
        )
    array = np.require(array, dtype=dtype, requirements=["C", "A"])
    _check_finite(name, array)
    return array


def real_array(name: str, value: Any, ndims: tuple[int, ...]) -> np.ndarray:
    """A finite float64 array of one of the given numbers of dimensions."""
    return _numeric_array(name, value, ndims, np.float64)


def complex_array(name: str, value: Any, ndims: tuple[int, ...]) -> np.ndarray:
    """A finite complex128 array of one of the given numbers of dimensions."""
    return _numeric_array(name, value, ndims, np.complex128)


def state_array(name: str, value: Any, dimension: int) -> np.ndarray:
    """Initial states as complex128 (N,) or (B, N): also QuTiP kets (one, or a list), and
    column vectors, (N, 1) or (B, N, 1) as ``ket.full()`` gives them, raveled."""
    value = _qobj.states(name, value)
    if isinstance(value, (list, tuple)):
        value = np.asarray(value)
    # (1, 1) is one member of dimension 1, not a column.
    column = isinstance(value, np.ndarray) and value.ndim in (2, 3) and value.shape[-1] == 1
    if column and value.shape[-2] == dimension and (value.ndim == 3 or dimension > 1):
        value = value[..., 0]
    return complex_array(name, value, (1, 2))


def positive_float(name: str, value: Any) -> float:
    """A finite real number > 0."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    value = float(value)
    if not np.isfinite(value) or value <= 0:
        raise ValueError(f"{name} must be finite and > 0, got {value}")
    return value


def positive_int(name: str, value: Any) -> int:
    """An integer >= 1 (bool excluded)."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return value


def flag(name: str, value: Any) -> bool:
    """A bool (or NumPy bool)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def time_step(value: Any) -> float:
    """The step dt: a finite real number whose half (the spacing of the field samples) is a
    normal floating-point number, so that the engine can divide by it."""
    dt = positive_float("dt", value)
    if dt / 2 < _SMALLEST_NORMAL:
        raise ValueError(
            f"dt must be at least {2 * _SMALLEST_NORMAL:.6g}, got {dt:g}: dt/2, the spacing of "
            "the field samples, must be a normal floating-point number"
        )
    return dt


def run_end(dt: float, steps: int) -> float:
    """The end of the run, steps·dt, which the save times and adaptive steps are measured
    against: it must be a finite number."""
    end = steps * dt
    if not np.isfinite(end):
        raise ValueError(
            f"dt = {dt!r} is too large for {steps} steps: the run's end, steps·dt, exceeds the "
            "floating-point range; dt·steps must be a finite number"
        )
    return end


# A run whose largest element of H0 turns phases by less than this over its whole length
# hardly moves: its dt was most likely given in seconds, not atomic units.
_SMALLEST_PHASE = 1e-6


def warn_short_run(dt: float, steps: int, h0: np.ndarray) -> None:
    """A warning when max|H0|·steps·dt < 1e-6 (an H0 of zeros sets no scale)."""
    scale = float(np.max(np.abs(h0))) if h0.size else 0.0
    if 0 < scale * steps * dt < _SMALLEST_PHASE:
        warn(
            f"the whole run, {steps} steps of dt = {dt!r}, turns the phases of H0 (largest "
            f"element {scale:.3g}) by only {scale * steps * dt:.1e} rad; times are in atomic "
            "units (units.fs per femtosecond), not seconds",
            UnitsWarning,
        )


def thread_count(value: Any, cap: int) -> int:
    """threads: an integer >= 1 within the engine's int range, lowered to at most ``cap``."""
    value = positive_int("threads", value)
    if value > _INDEX_LIMIT:
        raise ValueError(f"threads must be at most {_INDEX_LIMIT}, got {value}")
    return min(value, cap)


def longest_step(value: Any) -> float:
    """max_step: a real number > 0, infinity included (no bound)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"max_step must be a real number, not {type(value).__name__}")
    value = float(value)
    if not value > 0:
        raise ValueError(f"max_step must be > 0 (inf for no bound), got {value}")
    return value


def normalised_weights(name: str, value: Any, members: int) -> np.ndarray:
    """Ensemble weights (finite, >= 0, some > 0), shape (members,), scaled to sum 1.

    They are scaled by their largest first, so that the sum of huge weights cannot overflow
    and tiny (even subnormal) ones keep their ratios.
    """
    w = real_array(name, value, (1,))
    if w.shape != (members,):
        raise ValueError(f"{name} has shape {w.shape}, but the batch has {members} members")
    if np.any(w < 0) or not np.max(w) > 0:
        raise ValueError(f"{name} must be non-negative with a positive sum")
    scaled = w / np.max(w)
    return scaled / scaled.sum()
