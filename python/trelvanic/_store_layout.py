"""The arrays of a sweep's store, as the sweep's arguments determine them.

Every array has one axis over batches (or over members, a batch's members together): a batch
is one chunk, and consecutive batches share a shard, one file of a few MiB, so that a store of
many small batches stays a few files per array. The shape, chunks, shards and dtype of every
array follow from the sweep's arguments alone; a store whose metadata says otherwise (a
damaged or hand-edited file) is refused before any of it is read, so that no file can make a
run allocate more than the sweep's own arrays.
"""

from __future__ import annotations

import json
from dataclasses import dataclass

import numpy as np

# A shard holds as many batches as fit in this many bytes (a power of two of them, at least
# one, at most _MAX_SHARD_BATCHES). Writing a batch rewrites its shard, so the bound keeps a
# write cheap and the memory it takes small beside a batch of states; reading a finished
# store reads a shard in one go.
_SHARD_BYTES = 1 << 20
_MAX_SHARD_BATCHES = 4096


@dataclass(frozen=True)
class ArrayLayout:
    """One array of the store: its first axis runs over members (``per_member``, chunks of
    a batch's members) or over batches (chunks of one)."""

    shape: tuple[int, ...]
    chunks: tuple[int, ...]
    shards: tuple[int, ...]
    dtype: np.dtype
    per_member: bool

    @property
    def shard_batches(self):
        return self.shards[0] // self.chunks[0]


def _layout(count, step, tail, dtype, per_member):
    dtype = np.dtype(dtype)
    chunk_bytes = step * int(np.prod(tail, dtype=np.int64)) * dtype.itemsize
    fits = max(1, min(_MAX_SHARD_BATCHES, _SHARD_BYTES // max(chunk_bytes, 1)))
    batches = 1 << (int(fits).bit_length() - 1)  # a power of two, so shards of all arrays align
    # No larger than the sweep needs: a shard's index has an entry for each of its batches.
    all_batches = -(-count // step)
    batches = min(batches, 1 << max(all_batches - 1, 0).bit_length())
    return ArrayLayout((count, *tail), (step, *tail), (step * batches, *tail), dtype,
                       per_member)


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
    # A batch that fills a shard on its own is a plain chunk. No compressor: batches of states and observables hardly compress, and a raw chunk that
    # is altered reads as altered values, which its batch's checksum then finds.
    return group.create_array(name, shape=layout.shape, chunks=layout.chunks,
                              shards=None if layout.shards == layout.chunks else layout.shards,
                              dtype=layout.dtype, fill_value=fill,
                              compressors=None)


def _described(metadata):
    """The shape, shards, chunks, codecs and dtype that a zarr.json of an array declares."""
    grid = metadata.get("chunk_grid", {}).get("configuration", {}).get("chunk_shape")
    codecs = metadata.get("codecs") or [{}]
    inner = codecs[0].get("configuration", {}) if codecs[0].get("name") == "sharding_indexed" \
        else {"chunk_shape": grid, "codecs": []}
    return {
        "node type": metadata.get("node_type"),
        "shape": metadata.get("shape"),
        "shards": grid,
        "chunks": inner.get("chunk_shape"),
        "codecs": [codec.get("name") for codec in codecs + inner.get("codecs", [])],
        "dtype": metadata.get("data_type"),
    }


def expected_metadata(layout):
    """What the zarr.json of an array made by :func:`create` declares."""
    sharded = layout.shards != layout.chunks
    return {"node type": "array", "shape": list(layout.shape), "shards": list(layout.shards),
            "chunks": list(layout.chunks),
            "codecs": ["sharding_indexed", "bytes"] if sharded else ["bytes"],
            "dtype": layout.dtype.name}


def metadata_mismatch(text, expected):
    """Why the zarr.json ``text`` of an array is not the ``expected`` one, or None."""
    try:
        metadata = json.loads(text)
        if not isinstance(metadata, dict):
            raise ValueError("not a JSON object")
        found = _described(metadata)
    except (ValueError, AttributeError, TypeError, IndexError) as error:
        return f"not the metadata of an array: {error}"
    for key, value in expected.items():
        if found[key] != value:
            return f"its {key} {found[key]!r} is not this sweep's {value!r}"
    return None
