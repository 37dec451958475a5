"""The Zarr store of a sweep: chunks of consecutive batches, written by the client as batches
complete.

The group's attrs ``trelvanic_sweep`` hold the format version, the arguments' fingerprint, the
batching, a digest and a readable value of every argument (to say which ones differ when a
store is refused); ``runs`` counts the sweeps that computed batches into the store. The record
is copied into the attributes of ``complete``, so that a lost group metadata file can be
written again; a lost array metadata file is written again from the store's layout
(_store_layout, where the arrays are listed). The chunks they describe are then verified by
their checksums.

Zarr's local store writes every chunk to a temporary file and renames it into place, so each
chunk is either its old or its new self, and other processes can read finished batches while
the sweep runs (missing members read as NaN). Only the client writes: several batches share a
chunk, and writes of one chunk from two processes would lose one of them. It
writes the batches that finished since its last write together, once a write costs less than
a tenth of the time since the last one (at most a second apart), so that many small batches
do not each pay for a write of every array. A sweep holds an exclusive lock on the store
(``filelock``, an OS lock that dies with its process, so a killed sweep leaves none behind),
on the file ``lock/trelvanic.lock`` inside the empty array ``lock``, where Zarr looks for
nothing but chunks.
"""

from __future__ import annotations

import errno
import hashlib
import json
import os
import time

import numpy as np

from trelvanic._store_files import (
    LOCK_FILE, METADATA, check_path, clear_leftovers, entries, make_in_place, make_lock_array)
from trelvanic._store_layout import BOOKKEEPING, create, expected_metadata, metadata_mismatch
from trelvanic._warnings import warn

FORMAT = "trelvanic-sweep/3"
# Finished batches wait for the next write at most this long (seconds), and while the last
# write took more than this fraction of the time since the write before.
_MAX_WRITE_INTERVAL = 1.0
_WRITE_SHARE = 0.1
_READ_ONLY = (errno.EACCES, errno.EPERM, errno.EROFS)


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


def _runs(indices, step):
    """Sorted batch indices as (first, stop) runs of consecutive ones, none across a
    multiple of ``step`` (a chunk's batches)."""
    runs = []
    for index in indices:
        if runs and runs[-1][1] == index and index % step:
            runs[-1][1] += 1
        else:
            runs.append([index, index + 1])
    return runs


def _batches_text(indices, batches):
    first, last = indices[0], indices[-1]
    members = f"members {batches[first][0]} to {batches[last][1] - 1}"
    if len(indices) == 1:
        return f"batch {first} ({members})"
    if last - first + 1 == len(indices):
        return f"batches {first} to {last} ({members})"
    return f"{len(indices)} batches from {first} to {last} ({members})"


class SweepStore:
    """A sweep's store, opened and locked for a run with the given arguments.

    ``arguments`` maps every argument's name to (digest, readable value); ``key`` is the
    fingerprint of them all; ``layout`` is the store's StoreLayout. ``lock_timeout`` is how
    long to wait for another sweep's lock (0: refuse at once; None: wait as long as it
    takes). On a location this process cannot write, a store is opened without a lock for
    reading only.
    """

    def __init__(self, path, key, arguments, layout, lock_timeout=0.0):
        zarr = _import("zarr")
        filelock = _import("filelock")
        self.path = os.fspath(path)
        self.key = key
        self.arguments = arguments
        self.layout = layout
        self.layouts = layout.arrays  # name -> ArrayLayout
        self.batches = layout.batches  # list of (start, stop)
        info = {"format": FORMAT, "fingerprint": key, "layout": layout.record,
                "arguments": arguments}
        self._counted = False
        self.safe = 0  # batches complete in the store, as far as this run knows
        self.damaged = []  # finished batches whose data did not verify
        self._unreadable = set()  # (array name, chunk) of chunks that cannot be decoded
        self._pending = {}  # batch index -> (checksum, its per-batch arrays)
        self._sources = {}  # array name -> the result's (B, ...) array, per-member arrays
        self._write_cost = 0.0
        self._failed = False
        check_path(self.path)
        self.lock = None
        self.read_only = self._lock(zarr, filelock, lock_timeout)
        try:
            if self.read_only is None:
                self._prepare(zarr, info)
            self.group = self._open(zarr)
            self.arrays = {name: self.group[name] for name in self.layouts}
        except BaseException:
            self.close()
            raise
        self.run = int(self.group.attrs.get("runs", 0)) + 1
        self._written = time.monotonic()

    def _lock(self, zarr, filelock, lock_timeout):
        """Lock the store, making its directory if need be. Returns None, or why the store
        is opened read-only (its location cannot be written)."""
        try:
            os.makedirs(self.path, exist_ok=True)
        except OSError as error:
            raise OSError(error.errno, f"store {self.path!r} cannot be made: {error}") from None
        lock_path = os.path.join(self.path, LOCK_FILE)
        self.lock = filelock.FileLock(lock_path, timeout=-1 if lock_timeout is None
                                      else lock_timeout)
        try:
            make_lock_array(zarr, self.path)
            self.lock.acquire()
        except filelock.Timeout:
            self.lock = None
            waited = "" if not lock_timeout else f" after waiting {lock_timeout:g} s"
            raise RuntimeError(
                f"store {self.path!r} is in use by another sweep (it holds the lock "
                f"{lock_path!r}){waited}; two sweeps on one store would compute the same "
                "batches twice. Wait for that sweep to end, or pass lock_timeout= (seconds, "
                "None for no limit) to wait for it"
            ) from None
        except OSError as error:
            self.lock = None
            if error.errno not in _READ_ONLY:
                raise
            if not entries(self.path):
                raise PermissionError(
                    error.errno, f"store {self.path!r} cannot be made there: {error}") from None
            return str(error)
        return None

    def close(self):
        """Write the batches still waiting, then release the store's lock."""
        try:
            if not self._failed and self._pending:
                self.flush()
        finally:
            if self.lock is not None:
                self.lock.release()
                self.lock = None

    # Opening -------------------------------------------------------------------------------

    def _prepare(self, zarr, info):
        """Make the store if the directory holds none, and clear what a killed run left."""
        try:
            # Listed again under the lock: the sweep we may have waited for has made it.
            if not entries(self.path):
                make_in_place(self.path, lambda folder: self._build(zarr, folder, info))
            clear_leftovers(self.path)
        except OSError as error:
            raise OSError(
                error.errno,
                f"store {self.path!r} could not be made or prepared ({error}); no batch has "
                "run. Free space on its file system (or make it writable) and run again: a "
                "store whose making was cut short is made anew",
            ) from error

    def _build(self, zarr, folder, info):
        group = zarr.open_group(folder, mode="w")
        for name, layout in self.layouts.items():
            create(group, name, layout)
        group.attrs.update({"trelvanic_sweep": info, "runs": 0})
        group["complete"].attrs["trelvanic_sweep"] = info

    def _metadata_file(self, name):
        return os.path.join(self.path, *name.split("/"), METADATA)

    def _damaged_metadata(self, name, reason):
        return ValueError(
            f"store {self.path!r}: the metadata file {self._metadata_file(name)!r} is damaged "
            f"({reason}). No batch was used or changed. Restore that file from a backup, or "
            "move it aside and run the same sweep again: a missing metadata file is rebuilt "
            "from the sweep's arguments, and every finished batch is checked against its "
            "checksum before use"
        )

    def _cannot_repair(self, what):
        return PermissionError(
            errno.EACCES,
            f"store {self.path!r} {what}, but it cannot be written here ({self.read_only}); "
            "make it writable, or copy it to a location that is, and run the same sweep again",
        )

    def _open(self, zarr):
        mode = "r" if self.read_only else "r+"
        rebuilt = not os.path.exists(os.path.join(self.path, METADATA))
        if rebuilt:
            group = self._rebuild_group(zarr)
        else:
            try:
                group = zarr.open_group(self.path, mode=mode)
                stored = group.attrs.get("trelvanic_sweep")
            except (ValueError, OSError, KeyError) as error:
                raise self._damaged_metadata("", error) from error
            self._check(stored)
        # Every array's metadata is compared with what the arguments make now, so that a
        # damaged or edited one stops the run before any batch is read or written.
        for name, layout in self.layouts.items():
            file = self._metadata_file(name)
            try:
                with open(file, encoding="utf-8") as stream:
                    text = stream.read()
            except FileNotFoundError:
                if self.read_only:
                    raise self._cannot_repair(f"lacks the metadata file {file!r}") from None
                create(group, name, layout)
                if name == "complete":
                    group["complete"].attrs["trelvanic_sweep"] = group.attrs["trelvanic_sweep"]
                warn(f"store {self.path!r}: the metadata of {name!r} was missing and is rebuilt",
                     StoreDamagedWarning)
                continue
            except (OSError, UnicodeDecodeError) as error:
                raise self._damaged_metadata(name, error) from error
            reason = metadata_mismatch(text, expected_metadata(layout))
            if reason is not None:
                raise self._damaged_metadata(name, reason)
        if rebuilt:  # the run numbers go on from the highest recorded
            try:
                runs = int(np.max(group["computed_in_run"][:], initial=0))
            except Exception:  # damaged too: they start over
                runs = 0
            group.attrs["runs"] = runs
        return group

    def _rebuild_group(self, zarr):
        """The group's metadata from the copy of its record in ``complete``'s attributes."""
        try:
            with open(self._metadata_file("complete"), encoding="utf-8") as file:
                stored = json.load(file)["attributes"]["trelvanic_sweep"]
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise self._damaged_metadata("complete", error) from error
        self._check(stored)
        if self.read_only:
            raise self._cannot_repair(f"lacks its group metadata {self._metadata_file('')!r}")
        group = zarr.open_group(self.path, mode="a")
        group.attrs.update({"trelvanic_sweep": stored, "runs": 0})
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
        if stored.get("fingerprint") == self.key and stored.get("layout") == self.layout.record:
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

    # Reading -------------------------------------------------------------------------------

    def _read(self, name, first, stop):
        """Batches first to stop - 1 of array ``name`` as (values, None), or (None, why) when
        its chunk cannot be decoded (remembered, so that the chunk is cleared before it is
        written again)."""
        try:
            return self.arrays[name][slice(*self.layout.rows(name, first, stop))], None
        except Exception as error:
            self._unreadable.add((name, first // self.layouts[name].chunk_batches))
            return None, f"{name}: {type(error).__name__}: {error}"

    def _warn_damaged(self, indices, reason):
        warn(f"store {self.path!r}: {_batches_text(indices, self.batches)} "
             f"{'is' if len(indices) == 1 else 'are'} damaged ({reason}); computed again",
             StoreDamagedWarning)
        self.damaged.extend(indices)

    def _flags(self):
        """The batches marked complete, a chunk of flags at a time; flags that cannot be
        read count as unfinished, with a warning."""
        count = len(self.batches)
        step = self.layouts["complete"].chunk_batches
        flags = np.zeros(count, dtype=bool)
        for first in range(0, count, step):
            stop = min(first + step, count)
            values, reason = self._read("complete", first, stop)
            if values is None:
                warn(f"store {self.path!r}: the completion flags of "
                     f"{_batches_text(list(range(first, stop)), self.batches)} cannot be read "
                     f"({reason}); those batches are computed again", StoreDamagedWarning)
            else:
                flags[first:stop] = values
        return flags

    def finished(self):
        """Yield (index, BatchOutput) for every finished batch whose data reads back as it
        was written; the others are listed in ``damaged``, with a warning."""
        flags = self._flags()
        count = len(self.batches)
        # A block is a chunk of the array with the fewest batches per chunk: each array is
        # read a chunk, or a part of one, at a time.
        step = min(layout.chunk_batches for layout in self.layouts.values())
        data_names = [name for name in self.layouts if name not in ("complete",
                                                                      "computed_in_run")]
        for first in range(0, count, step):
            stop = min(first + step, count)
            block = np.flatnonzero(flags[first:stop]) + first
            if not len(block):
                continue
            values = {}
            for name in data_names:
                values[name], reason = self._read(name, first, stop)
                if reason is not None:
                    self._warn_damaged(block.tolist(), reason)
                    break
            else:
                yield from self._verified(block.tolist(), first, values)

    def _verified(self, block, first, values):
        mismatched = []
        for index in block:
            arrays = {}
            for name, data in values.items():
                if self.layouts[name].per_member:
                    start, stop = self.batches[index]
                    base = self.batches[first][0]
                    arrays[name] = data[start - base:stop - base]
                else:
                    arrays[name] = data[index - first]
            recorded = arrays.pop("checksum")
            if not np.array_equal(self._checksum(arrays), recorded):
                mismatched.append(index)
                continue
            self.safe += 1
            yield index, self.layout.batch_output(arrays)
        if mismatched:
            self._warn_damaged(mismatched, "the data does not match the checksum written with it")

    def _checksum(self, arrays):
        digest = hashlib.sha256(self.key.encode())
        for name in sorted(arrays):
            _update(digest, name)
            _update(digest, arrays[name])
        return np.frombuffer(digest.digest(), dtype=np.uint8)

    # Writing -------------------------------------------------------------------------------

    def begin(self, todo):
        """Prepare to write the batches ``todo``: clear the chunks that cannot be decoded
        (every batch in them is among ``todo``) and unmark the damaged batches."""
        if not todo:
            return
        if self.read_only:
            raise self._cannot_repair(
                f"has {self.safe} finished batches and {len(todo)} to compute")
        try:
            for name, chunk in sorted(self._unreadable):
                array = self.arrays[name]
                key = array.metadata.encode_chunk_key((chunk,) + (0,) * (array.ndim - 1))
                try:
                    os.remove(os.path.join(self.path, *name.split("/"), *key.split("/")))
                except FileNotFoundError:
                    pass
            if self.damaged:
                self.arrays["complete"].oindex[np.array(sorted(self.damaged))] = False
        except OSError as error:
            self._failed = True
            raise self._write_failed(error) from error

    def add(self, index, output, members, expect):
        """Take batch ``index`` for writing. Its per-member arrays are written from the
        result's arrays ``members`` (norm, final_state, states: (B, ...)) and ``expect`` (the
        observables' values), which hold the batch's members from now on; its per-batch arrays
        and checksum from ``output``."""
        arrays = self.layout.batch_arrays(output)
        per_batch = {name: values for name, values in arrays.items()
                     if not self.layouts[name].per_member}
        self._pending[index] = (self._checksum(arrays), per_batch)
        self._sources = self.layout.member_sources(members, expect)
        waited = time.monotonic() - self._written
        if waited >= min(_MAX_WRITE_INTERVAL, self._write_cost / _WRITE_SHARE):
            self.flush()

    def flush(self):
        """Write every batch taken and not yet written: data and checksums first, then their
        completion flags."""
        if not self._pending:
            return
        started = time.monotonic()
        pending = self._pending
        indices = sorted(pending)
        try:
            if not self._counted:  # a run counts once it writes its first batch
                self.group.attrs["runs"] = self.run
                self._counted = True
            for name, layout in self.layouts.items():
                if name in BOOKKEEPING:
                    continue
                # A chunk at a time: Zarr holds what it writes twice, old and new.
                for first, stop in _runs(indices, layout.chunk_batches):
                    rows = slice(*self.layout.rows(name, first, stop))
                    self.arrays[name][rows] = (
                        self._sources[name][rows] if layout.per_member
                        else np.stack([pending[i][1][name] for i in range(first, stop)]))
            runs = _runs(indices, len(self.batches))
            for first, stop in runs:
                self.arrays["checksum"][first:stop] = np.stack(
                    [pending[i][0] for i in range(first, stop)])
                self.arrays["computed_in_run"][first:stop] = self.run
            for first, stop in runs:  # last: only now does a rerun treat the batches as done
                self.arrays["complete"][first:stop] = True
        except OSError as error:
            self._failed = True
            raise self._write_failed(error) from error
        self.safe += len(pending)
        self._pending = {}
        self._written = time.monotonic()
        self._write_cost = self._written - started

    def _write_failed(self, error):
        lost = len(self._pending)
        return OSError(
            error.errno,
            f"store {self.path!r}: writing to it failed ({error}). The {self.safe} batch(es) "
            f"marked complete in it are safe; {lost} finished batch(es) of this run could "
            "not be written and are computed again next time. Free space on its file system "
            "(or make it writable) and run the same sweep again: it verifies the finished "
            "batches and computes only the missing ones",
        )
