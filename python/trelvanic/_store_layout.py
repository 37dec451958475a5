"""The arrays of a sweep's store, as the sweep's arguments determine them.

Every array has one axis over batches (or over members, a batch's members together), and one
chunk, one file, holds consecutive batches up to about a MiB, so that a store of many small
batches stays a few files per array. Chunks are stored raw: an altered byte alters one batch's
values, which that batch's checksum finds, and leaves the chunk's other batches usable. The
shape, chunks and dtype of every array follow from the sweep's arguments alone; a store whose
metadata says otherwise (a damaged or hand-edited file) is refused before any of it is read,
so that no file can make a run allocate more than the sweep's own arrays.
"""

from __future__ import annotations

import json
from dataclasses import dataclass

import numpy as np

# A chunk holds as many batches as fit in this many bytes (a power of two of them, at least
# one, at most _MAX_CHUNK_BATCHES). Writing a batch rewrites its chunk, so the bound keeps a
# write cheap and the memory it takes small beside a batch of states; reading a finished
# store reads a chunk in one go.
_CHUNK_BYTES = 1 << 20
_MAX_CHUNK_BATCHES = 4096


@dataclass(frozen=True)
class ArrayLayout:
    """One array of the store: its first axis runs over members (``per_member``, ``rows`` of
    them a batch) or over batches (a row each); a chunk holds ``chunk_batches`` batches."""

    shape: tuple[int, ...]
    chunks: tuple[int, ...]
    dtype: np.dtype
    per_member: bool
    rows: int

    @property
    def chunk_batches(self):
        return self.chunks[0] // self.rows


def _layout(count, rows, tail, dtype, per_member):
    dtype = np.dtype(dtype)
    batch_bytes = rows * int(np.prod(tail, dtype=np.int64)) * dtype.itemsize
    fits = max(1, min(_MAX_CHUNK_BATCHES, _CHUNK_BYTES // max(batch_bytes, 1)))
    batches = 1 << (int(fits).bit_length() - 1)  # a power of two, so chunks of all arrays align
    # No larger than the sweep needs.
    all_batches = -(-count // rows)
    batches = min(batches, 1 << max(all_batches - 1, 0).bit_length())
    return ArrayLayout((count, *tail), (rows * batches, *tail), dtype, per_member, rows)


def sweep_arrays(members, batch_size, batches, save_points, dimension, save_steps_dtype,
                 observables, weighted, keep_final_state, store_states):
    """name -> ArrayLayout of every array a sweep with these arguments writes.

    ``observables`` maps each observable's name to the dtype of its values (float64 for a
    Hermitian operator, complex128 otherwise).
    """
    T, N = save_points, dimension

    def per_batch(tail, dtype):
        return _layout(batches, 1, tail, dtype, False)

    def per_member(tail, dtype):
        return _layout(members, batch_size, tail, dtype, True)

    arrays = {
        "complete": per_batch((), bool),
        "computed_in_run": per_batch((), np.int32),
        "counters": per_batch((3,), np.int64),
        "checksum": per_batch((32,), np.uint8),
        "times": per_batch((T,), np.float64),
        "save_steps": per_batch((T,), save_steps_dtype),
        "norm": per_member((T,), np.float64),
    }
    if keep_final_state:
        arrays["final_state"] = per_member((N,), np.complex128)
    if store_states:
        arrays["states"] = per_member((T, N), np.complex128)
    for name, dtype in observables.items():
        if weighted:
            arrays[f"weighted_sum/{name}"] = per_batch((T,), dtype)
        else:
            arrays[f"expect/{name}"] = per_member((T,), dtype)
    return arrays


def create(group, name, layout):
    """Make the array ``name`` in ``group``: unfinished values read as NaN (or 0)."""
    fill = np.nan if layout.dtype.kind in "fc" else 0
    return group.create_array(name, shape=layout.shape, chunks=layout.chunks,
                              dtype=layout.dtype, fill_value=fill, compressors=None)


def _described(metadata):
    """The node type, shape, chunks, codecs and dtype that a zarr.json of an array declares."""
    return {
        "node type": metadata.get("node_type"),
        "shape": metadata.get("shape"),
        "chunks": metadata.get("chunk_grid", {}).get("configuration", {}).get("chunk_shape"),
        "codecs": [codec.get("name") for codec in metadata.get("codecs", [])],
        "dtype": metadata.get("data_type"),
    }


def expected_metadata(layout):
    """What the zarr.json of an array made by :func:`create` declares."""
    return {"node type": "array", "shape": list(layout.shape), "chunks": list(layout.chunks),
            "codecs": ["bytes"], "dtype": layout.dtype.name}


def metadata_mismatch(text, expected):
    """Why the zarr.json ``text`` of an array is not the ``expected`` one, or None."""
    try:
        metadata = json.loads(text)
        if not isinstance(metadata, dict):
            raise ValueError("not a JSON object")
        found = _described(metadata)
    except (ValueError, AttributeError, TypeError) as error:
        return f"not the metadata of an array: {error}"
    for key, value in expected.items():
        if found[key] != value:
            return f"its {key} {found[key]!r} is not this sweep's {value!r}"
    return None
