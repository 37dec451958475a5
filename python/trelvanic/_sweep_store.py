"""The Zarr store of a sweep: one chunk per batch, written as the batch completes.

Layout of the group (all member arrays chunked by the sweep's batches):

- attrs ``trelvanic_sweep``: the format version, the arguments' fingerprint, the batch layout
  and a readable summary of the arguments; ``runs`` counts the sweeps that opened the store.
- ``complete`` (batches,) bool: set for a batch only after all its data is on disk, so a sweep
  killed at any moment leaves unfinished batches unmarked and a rerun computes them again.
- ``computed_in_run`` (batches,) int32: which run (1, 2, ...) computed each batch.
- ``counters`` (batches, 3) int64: steps, rejected steps and H applications of each batch.
- ``times``, ``save_steps`` (T,); ``norm`` (B, T); ``final_state`` (B, N); ``states`` (B, T, N)
  with ``store_states``; ``expect/<name>`` (B, T), or ``weighted_sum/<name>`` (batches, T)
  holding Σ w_b ⟨O⟩_b over each batch when the sweep has weights.

Zarr's local store writes every chunk to a temporary file and renames it into place, so each
chunk is either absent or whole, and other processes can read finished batches while the
sweep runs (missing members read as NaN).
"""

from __future__ import annotations

import hashlib
import os
from dataclasses import dataclass

import numpy as np

FORMAT = "trelvanic-sweep/1"


@dataclass
class BatchOutput:
    """What one batch returns to the client: member arrays and the run's counters."""

    times: np.ndarray
    save_steps: np.ndarray
    norm: np.ndarray
    final_state: np.ndarray
    states: np.ndarray | None
    expect: dict[str, np.ndarray]  # (b, T) per member, or (T,) weighted sums
    counters: np.ndarray  # steps, rejected steps, H applications


def fingerprint(parts):
    """SHA-256 of a sequence of arrays and strings that together identify a sweep."""
    digest = hashlib.sha256()
    for part in parts:
        if isinstance(part, np.ndarray):
            part = np.ascontiguousarray(part)
            digest.update(f"{part.dtype.str}{part.shape}".encode())
            digest.update(part.view(np.uint8).ravel())
        else:
            digest.update(repr(part).encode())
        digest.update(b"\x00")
    return digest.hexdigest()


def _import_zarr():
    try:
        import zarr
    except ImportError as error:
        raise ImportError("store= needs zarr: pip install 'trelvanic[sweep]'") from error
    return zarr


class SweepStore:
    """A sweep's store, opened for a run with the given fingerprint and batch layout."""

    def __init__(self, path, key, members, batches, summary):
        zarr = _import_zarr()
        self.path = os.fspath(path)
        self.members = members
        self.batches = batches  # list of (start, stop)
        layout = {"members": members, "batch_size": batches[0][1] - batches[0][0]}
        if os.path.exists(self.path) and os.listdir(self.path):
            try:
                group = zarr.open_group(self.path, mode="r+")
            except Exception as error:
                raise ValueError(
                    f"store {self.path!r} exists and is not a trelvanic sweep store; "
                    "pass a new path"
                ) from error
            info = group.attrs.get("trelvanic_sweep")
            if not isinstance(info, dict) or info.get("format") != FORMAT:
                raise ValueError(
                    f"store {self.path!r} exists and is not a trelvanic sweep store; "
                    "pass a new path"
                )
            if info.get("fingerprint") != key or info.get("layout") != layout:
                raise ValueError(
                    f"store {self.path!r} was written by a sweep with other arguments "
                    f"({info.get('summary', {})}); it cannot be resumed with these. Pass a new "
                    "path, or delete the store to start over"
                )
        else:
            group = zarr.open_group(self.path, mode="w")
            info = {"format": FORMAT, "fingerprint": key, "layout": layout, "summary": summary}
            count = len(batches)
            group.create_array("complete", shape=(count,), chunks=(1,), dtype=bool,
                               fill_value=False)
            group.create_array("computed_in_run", shape=(count,), chunks=(1,), dtype="int32",
                               fill_value=0)
            group.create_array("counters", shape=(count, 3), chunks=(1, 3), dtype="int64",
                               fill_value=0)
            group.attrs.update({"trelvanic_sweep": info, "runs": 0})
        self.run = int(group.attrs.get("runs", 0)) + 1
        group.attrs["runs"] = self.run
        self.group = group

    def complete(self):
        """The completion flag of every batch, (batches,) bool."""
        return np.asarray(self.group["complete"][:], dtype=bool)

    def _array(self, name, shape, chunks, dtype):
        if name in self.group:
            return self.group[name]
        fill = np.nan if np.dtype(dtype).kind in "fc" else 0
        return self.group.create_array(name, shape=shape, chunks=chunks, dtype=dtype,
                                       fill_value=fill)

    def write(self, index, output, weighted):
        """Write batch ``index``'s data, then mark it complete."""
        start, stop = self.batches[index]
        size = self.batches[0][1] - self.batches[0][0]
        B, T = self.members, len(output.times)
        # Written with every batch, not only by the first: creating an array writes its
        # metadata before its data, and a sweep killed between the two must not leave later
        # runs reading the fill values as save times.
        for name, values in (("times", output.times), ("save_steps", output.save_steps)):
            if name in self.group:
                self.group[name][:] = values
            else:
                self.group.create_array(name, data=values)
        member_arrays = {"norm": output.norm, "final_state": output.final_state}
        if output.states is not None:
            member_arrays["states"] = output.states
        if not weighted:
            member_arrays.update({f"expect/{k}": v for k, v in output.expect.items()})
        for name, values in member_arrays.items():
            shape = (B, *values.shape[1:])
            target = self._array(name, shape, (size, *values.shape[1:]), values.dtype)
            target[start:stop] = values
        if weighted:
            for name, values in output.expect.items():
                target = self._array(f"weighted_sum/{name}", (len(self.batches), T), (1, T),
                                     values.dtype)
                target[index] = values
        self.group["counters"][index] = output.counters
        self.group["computed_in_run"][index] = self.run
        # Last: only now does a rerun treat the batch as done.
        self.group["complete"][index] = True

    def read(self, index, names, weighted, store_states):
        """Batch ``index`` as the sweep's workers returned it."""
        start, stop = self.batches[index]
        g = self.group
        if weighted:
            expect = {k: g[f"weighted_sum/{k}"][index] for k in names}
        else:
            expect = {k: g[f"expect/{k}"][start:stop] for k in names}
        return BatchOutput(
            times=g["times"][:],
            save_steps=g["save_steps"][:],
            norm=g["norm"][start:stop],
            final_state=g["final_state"][start:stop],
            states=g["states"][start:stop] if store_states else None,
            expect=expect,
            counters=g["counters"][index],
        )
