"""The arrays of a sweep's store, as the sweep's arguments determine them.

- ``complete`` (batches,) bool: set for a batch only after all its data and its checksum are on
  disk, so a sweep killed at any moment leaves unfinished batches unmarked.
- ``checksum`` (batches, 32) uint8: SHA-256 of the fingerprint and of every array of the batch,
  as written; a rerun uses a finished batch only if its data read back gives the same digest.
- ``computed_in_run`` (batches,) int32: which run (1, 2, ...) computed each batch.
- ``counters`` (batches, 3) int64: steps, rejected steps and H applications of each batch.
- ``times``, ``save_steps`` (batches, T): each batch's own copy of the save points;
  ``norm`` (B, T); ``final_state`` (B, N) unless final states are dropped; ``states``
  (B, T, N) with ``store_states``; ``expect/<name>`` (B, T), or ``weighted_sum/<name>``
  (batches, T) holding Σ w_b ⟨O⟩_b over each batch when the sweep has weights.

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

from trelvanic._sweep_batch import BatchOutput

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


# Arrays that are the store's bookkeeping rather than a batch's output.
BOOKKEEPING = ("complete", "computed_in_run", "checksum")


def observable_array(name, weighted):
    """The array that holds the values of the observable ``name``: every member's, or each
    batch's weighted sum."""
    return f"weighted_sum/{name}" if weighted else f"expect/{name}"


class StoreLayout:
    """The arrays of one sweep's store and how a batch's output maps onto them, fixed when the
    store is opened (or made) and shared by its writing and its reading.

    ``batches`` lists the (start, stop) members of each batch; ``observables`` maps each
    observable's name to the dtype of its values (float64 for a Hermitian operator, complex128
    otherwise); ``weighted`` sweeps store each batch's Σ w_b ⟨O⟩_b instead of every member's
    ⟨O⟩_b.
    """

    def __init__(self, batches, save_points, dimension, save_steps_dtype, observables,
                 weighted, keep_final_state, store_states):
        self.batches = batches
        self.weighted = weighted
        self.observables = list(observables)
        members = batches[-1][1]
        batch_size = batches[0][1] - batches[0][0]
        # The batching, recorded in the store beside the fingerprint of the arguments.
        self.record = {"members": members, "batch_size": batch_size}
        T, N = save_points, dimension

        def per_batch(tail, dtype):
            return _layout(len(batches), 1, tail, dtype, False)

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
            arrays[self.expect_array(name)] = (per_batch if weighted else per_member)((T,),
                                                                                       dtype)
        self.arrays = arrays  # name -> ArrayLayout

    def expect_array(self, name):
        """The array that holds the values of the observable ``name``."""
        return observable_array(name, self.weighted)

    def rows(self, name, first, stop):
        """The rows of array ``name`` that hold batches first to stop - 1."""
        if self.arrays[name].per_member:
            return self.batches[first][0], self.batches[stop - 1][1]
        return first, stop

    def batch_arrays(self, output):
        """name -> values of every array (but the bookkeeping) that a batch's output fills."""
        arrays = {"times": output.times, "save_steps": output.save_steps, "norm": output.norm,
                  "counters": output.counters}
        if output.final_state is not None:
            arrays["final_state"] = output.final_state
        if output.states is not None:
            arrays["states"] = output.states
        for name, values in output.expect.items():
            arrays[self.expect_array(name)] = values
        return {name: np.asarray(values) for name, values in arrays.items()}

    def batch_output(self, arrays):
        """The BatchOutput that :meth:`batch_arrays` made ``arrays`` of."""
        return BatchOutput(
            times=arrays["times"], save_steps=arrays["save_steps"], norm=arrays["norm"],
            final_state=arrays.get("final_state"), states=arrays.get("states"),
            expect={name: arrays[self.expect_array(name)] for name in self.observables},
            counters=arrays["counters"])

    def member_sources(self, arrays, expect):
        """name -> (members, ...) array of every per-member array, from a result's arrays
        (norm, final_state, states as available) and its observables' values."""
        sources = dict(arrays)
        if not self.weighted:
            sources.update({self.expect_array(name): values for name, values in expect.items()})
        return sources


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
