"""The Zarr store of a sweep: one chunk per batch, written as the batch completes.

Layout of the group (all member arrays chunked by the sweep's batches):

- attrs ``trelvanic_sweep``: the format version, the arguments' fingerprint, the batch layout,
  a digest and a readable value of every argument (to say which ones differ when a store is
  refused); ``trelvanic_arrays``: the shape, chunks and dtype each array was made with;
  ``runs`` counts the sweeps that computed batches into the store. Both records are copied
  into the attributes of ``complete``, so that a lost metadata file (the group's or an
  array's) can be written again; the chunks it describes are then verified by their checksums.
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

Zarr's local store writes every chunk to a temporary file and renames it into place, so each
chunk is either absent or whole, and other processes can read finished batches while the
sweep runs (missing members read as NaN). A sweep holds an exclusive lock on the store
(``filelock``, an OS lock that dies with its process, so a killed sweep leaves none behind).
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass

import numpy as np

from trelvanic._warnings import warn

FORMAT = "trelvanic-sweep/2"
LOCK_FILE = "trelvanic.lock"
_METADATA = "zarr.json"


@dataclass
class BatchOutput:
    """What one batch returns to the client: member arrays and the run's counters."""

    times: np.ndarray
    save_steps: np.ndarray
    norm: np.ndarray
    final_state: np.ndarray | None
    states: np.ndarray | None
    expect: dict[str, np.ndarray]  # (b, T) per member, or (T,) weighted sums
    counters: np.ndarray  # steps, rejected steps, H applications


class StoreDamagedWarning(UserWarning):
    """A finished batch in a sweep's store is missing or damaged and is computed again."""


def _update(digest, part):
    if isinstance(part, np.ndarray):
        part = np.ascontiguousarray(part)
        digest.update(f"{part.dtype.str}{part.shape}".encode())
        digest.update(part.view(np.uint8).ravel())
    else:
        digest.update(repr(part).encode())
    digest.update(b"\x00")


def fingerprint(parts):
    """SHA-256 of a sequence of arrays and strings that together identify a sweep."""
    digest = hashlib.sha256()
    for part in parts:
        _update(digest, part)
    return digest.hexdigest()


def _import(module, extra="sweep"):
    try:
        return __import__(module)
    except ImportError as error:
        raise ImportError(f"store= needs {module}: pip install 'trelvanic[{extra}]'") from error


def _batch_arrays(output, weighted):
    """name -> (values, per member) of every array a batch writes."""
    arrays = {"times": (output.times, False), "save_steps": (output.save_steps, False),
              "norm": (output.norm, True), "counters": (output.counters, False)}
    if output.final_state is not None:
        arrays["final_state"] = (output.final_state, True)
    if output.states is not None:
        arrays["states"] = (output.states, True)
    for name, values in output.expect.items():
        arrays[f"weighted_sum/{name}" if weighted else f"expect/{name}"] = (values, not weighted)
    return arrays


class SweepStore:
    """A sweep's store, opened and locked for a run with the given arguments.

    ``arguments`` maps every argument's name to (digest, readable value); ``key`` is the
    fingerprint of them all. ``lock_timeout`` is how long to wait for another sweep's lock
    (0: refuse at once; None: wait as long as it takes).
    """

    def __init__(self, path, key, arguments, members, batches, lock_timeout=0.0):
        zarr = _import("zarr")
        filelock = _import("filelock")
        self.path = os.fspath(path)
        self.key = key
        self.arguments = arguments
        self.members = members
        self.batches = batches  # list of (start, stop)
        self.layout = {"members": members, "batch_size": batches[0][1] - batches[0][0]}
        info = {"format": FORMAT, "fingerprint": key, "layout": self.layout,
                "arguments": arguments}
        if os.path.isfile(self.path):
            raise ValueError(f"store must be a directory, but {self.path!r} is a file")
        entries = set(os.listdir(self.path)) - {LOCK_FILE} if os.path.isdir(self.path) else set()
        if entries and not {_METADATA, "complete"} & entries:
            raise ValueError(
                f"store {self.path!r} exists and is not a trelvanic sweep store (it holds "
                f"neither {_METADATA} nor complete/); pass a new path or an empty directory"
            )
        os.makedirs(self.path, exist_ok=True)
        lock_path = os.path.join(self.path, LOCK_FILE)
        self.lock = filelock.FileLock(lock_path, timeout=-1 if lock_timeout is None
                                      else lock_timeout)
        try:
            self.lock.acquire()
        except filelock.Timeout:
            waited = "" if not lock_timeout else f" after waiting {lock_timeout:g} s"
            raise RuntimeError(
                f"store {self.path!r} is in use by another sweep (it holds the lock "
                f"{lock_path!r}){waited}; two sweeps on one store would compute the same "
                "batches twice. Wait for that sweep to end, or pass lock_timeout= (seconds, "
                "None for no limit) to wait for it"
            ) from None
        try:
            # Listed again under the lock: the sweep we may have waited for has written it.
            entries = set(os.listdir(self.path)) - {LOCK_FILE}
            self.group = self._open(zarr) if entries else self._create(zarr, info)
        except BaseException:
            self.lock.release()
            raise
        self.run = int(self.group.attrs.get("runs", 0)) + 1
        self._counted = False

    def close(self):
        """Release the store's lock."""
        self.lock.release()

    # Opening -------------------------------------------------------------------------------

    def _create(self, zarr, info):
        # Not mode "w": that would clear the directory, lock file included.
        group = zarr.open_group(self.path, mode="a")
        count = len(self.batches)
        made = {}
        for name, shape, dtype in (("complete", (count,), bool),
                                   ("computed_in_run", (count,), "int32"),
                                   ("counters", (count, 3), "int64"),
                                   ("checksum", (count, 32), "uint8")):
            chunks = (1, *shape[1:])
            self._create_array(group, name, shape, chunks, dtype)
            made[name] = {"shape": list(shape), "chunks": list(chunks),
                          "dtype": np.dtype(dtype).str}
        self._keep_record(group, info, made)
        group.attrs["runs"] = 0
        return group

    @staticmethod
    def _keep_record(group, info, made):
        """The store's record and how each array was made, in the group's attributes and a
        copy in ``complete``'s, so that either metadata file can be written again."""
        record = {"trelvanic_sweep": info, "trelvanic_arrays": made}
        group.attrs.update(record)
        group["complete"].attrs.update(record)

    def _damaged_metadata(self, name, error):
        file = os.path.join(self.path, name, _METADATA) if name else os.path.join(
            self.path, _METADATA)
        return ValueError(
            f"store {self.path!r}: the metadata file {file!r} cannot be read ({error}). No "
            "batch was used or changed. Restore that file from a backup, or move it aside and "
            "run the same sweep again: a missing metadata file is rebuilt from the store's "
            "record of it, and every finished batch is checked against its checksum before use"
        )

    def _open(self, zarr):
        if not os.path.exists(os.path.join(self.path, _METADATA)):
            group = self._rebuild_group(zarr)
        else:
            try:
                group = zarr.open_group(self.path, mode="r+")
                stored = group.attrs.get("trelvanic_sweep")
            except (ValueError, OSError, KeyError) as error:
                raise self._damaged_metadata("", error) from error
            self._check(stored)
        self._rebuild_arrays(group)
        # Every array's metadata is read now, so that a damaged one stops the run before any
        # batch is read or written, with the file named.
        for name in self._array_names():
            try:
                group[name]
            except (ValueError, OSError, KeyError) as error:
                raise self._damaged_metadata(name, error) from error
        return group

    def _array_names(self):
        names = []
        for root, folders, files in os.walk(self.path):
            if "c" in folders:  # an array's chunks, thousands of folders in a large sweep
                folders.remove("c")
            if _METADATA in files and root != self.path:
                names.append(os.path.relpath(root, self.path).replace(os.sep, "/"))
        return sorted(names)

    def _rebuild_arrays(self, group):
        """Write the metadata of arrays whose file is missing from the record of how they
        were made; their chunks are untouched and verified batch by batch as they are read."""
        made = group.attrs.get("trelvanic_arrays", {})
        for name, layout in made.items():
            if os.path.exists(os.path.join(self.path, name, _METADATA)):
                continue
            self._create_array(group, name, tuple(layout["shape"]), tuple(layout["chunks"]),
                               layout["dtype"])
            if name == "complete":
                self._keep_record(group, group.attrs["trelvanic_sweep"], made)
            warn(f"store {self.path!r}: the metadata of {name!r} was missing and is rebuilt",
                 StoreDamagedWarning)

    def _rebuild_group(self, zarr):
        """The group's metadata from the copy of its record in ``complete``'s attributes."""
        try:
            with open(os.path.join(self.path, "complete", _METADATA), encoding="utf-8") as file:
                attributes = json.load(file)["attributes"]
                stored = attributes["trelvanic_sweep"]
        except (OSError, ValueError, KeyError) as error:
            raise self._damaged_metadata("complete", error) from error
        self._check(stored)
        group = zarr.open_group(self.path, mode="a")
        try:
            runs = int(np.max(group["computed_in_run"][:], initial=0))
        except Exception:  # damaged too: the run numbers start over
            runs = 0
        group.attrs.update({"trelvanic_sweep": stored, "runs": runs,
                            "trelvanic_arrays": attributes.get("trelvanic_arrays", {})})
        warn(f"store {self.path!r}: its group metadata was missing and is rebuilt",
             StoreDamagedWarning)
        return group

    def _check(self, stored):
        if not isinstance(stored, dict) or not str(stored.get("format", "")).startswith(
                "trelvanic-sweep/"):
            raise ValueError(
                f"store {self.path!r} exists and is not a trelvanic sweep store; pass a new path"
            )
        if stored["format"] != FORMAT:
            raise ValueError(
                f"store {self.path!r} was written in the format {stored['format']!r}, which "
                f"this version of trelvanic does not resume ({FORMAT!r}); pass a new path"
            )
        if stored.get("fingerprint") == self.key and stored.get("layout") == self.layout:
            return
        given = self.arguments
        old = stored.get("arguments", {})
        differ = [
            f"{name} (stored {old[name][1]}, given {value})" if name in old
            else f"{name} (given {value}, not in the store)"
            for name, (digest, value) in given.items()
            if name not in old or old[name][0] != digest
        ]
        raise ValueError(
            f"store {self.path!r} was written by a sweep with other arguments: "
            f"{'; '.join(differ) or 'the batch layout'}. It cannot be resumed with these; "
            "pass a new path, or delete the store to start over"
        )

    # Batches -------------------------------------------------------------------------------

    def complete(self):
        """The batches marked complete, (batches,) bool. A flag that cannot be read counts as
        unfinished, with a warning."""
        flags = self.group["complete"]
        try:
            return np.asarray(flags[:], dtype=bool)
        except Exception:  # a damaged chunk: read the flags one by one to find it
            result = np.zeros(len(self.batches), dtype=bool)
            for index in range(len(self.batches)):
                try:
                    result[index] = bool(flags[index])
                except Exception as error:
                    self._warn_damaged(index, f"its completion flag cannot be read: {error}")
            return result

    def _warn_damaged(self, index, reason):
        start, stop = self.batches[index]
        warn(
            f"store {self.path!r}: batch {index} (members {start} to {stop - 1}) is damaged "
            f"({reason}); it is computed again",
            StoreDamagedWarning,
        )

    def _checksum(self, arrays):
        digest = hashlib.sha256(self.key.encode())
        for name in sorted(arrays):
            _update(digest, name)
            _update(digest, arrays[name])
        return np.frombuffer(digest.digest(), dtype=np.uint8)

    @staticmethod
    def _create_array(group, name, shape, chunks, dtype):
        fill = np.nan if np.dtype(dtype).kind in "fc" else 0
        return group.create_array(name, shape=shape, chunks=chunks, dtype=dtype,
                                  fill_value=fill)

    def _array(self, name, shape, chunks, dtype):
        if name in self.group:
            return self.group[name]
        array = self._create_array(self.group, name, shape, chunks, dtype)
        made = dict(self.group.attrs.get("trelvanic_arrays", {}))
        made[name] = {"shape": list(shape), "chunks": list(chunks), "dtype": np.dtype(dtype).str}
        self._keep_record(self.group, self.group.attrs["trelvanic_sweep"], made)
        return array

    def write(self, index, output, weighted):
        """Write batch ``index``'s data and checksum, then mark it complete."""
        if not self._counted:  # a run counts once it writes its first batch
            self.group.attrs["runs"] = self.run
            self._counted = True
        start, stop = self.batches[index]
        size = self.layout["batch_size"]
        count = len(self.batches)
        self.group["complete"][index] = False  # while a damaged batch is rewritten
        arrays = _batch_arrays(output, weighted)
        for name, (values, per_member) in arrays.items():
            values = np.asarray(values)
            if per_member:
                target = self._array(name, (self.members, *values.shape[1:]),
                                     (size, *values.shape[1:]), values.dtype)
                target[start:stop] = values
            else:
                target = self._array(name, (count, *values.shape), (1, *values.shape),
                                     values.dtype)
                target[index] = values
        self.group["checksum"][index] = self._checksum(
            {name: np.asarray(values) for name, (values, _) in arrays.items()})
        self.group["computed_in_run"][index] = self.run
        # Last: only now does a rerun treat the batch as done.
        self.group["complete"][index] = True

    def read(self, index, names, weighted, store_states, final_state):
        """Batch ``index`` as the sweep's workers returned it, or None (with a warning) when
        its data is missing, cannot be read or does not match its checksum."""
        start, stop = self.batches[index]
        g = self.group
        wanted = {"times": False, "save_steps": False, "norm": True, "counters": False}
        if final_state:
            wanted["final_state"] = True
        if store_states:
            wanted["states"] = True
        for name in names:
            wanted[f"weighted_sum/{name}" if weighted else f"expect/{name}"] = not weighted
        try:
            arrays = {name: g[name][start:stop] if per_member else g[name][index]
                      for name, per_member in wanted.items()}
            recorded = g["checksum"][index]
        except Exception as error:
            self._warn_damaged(index, f"{type(error).__name__}: {error}")
            return None
        if not np.array_equal(self._checksum(arrays), recorded):
            self._warn_damaged(index, "its data does not match the checksum written with it")
            return None
        prefix = "weighted_sum/" if weighted else "expect/"
        return BatchOutput(
            times=arrays["times"],
            save_steps=arrays["save_steps"],
            norm=arrays["norm"],
            final_state=arrays.get("final_state"),
            states=arrays.get("states"),
            expect={name: arrays[prefix + name] for name in names},
            counters=arrays["counters"],
        )
