"""The files of a sweep's store on disk: where it may go, what its names may be, how it is made
in one step, and the leftovers of a killed run that opening it clears.
"""

from __future__ import annotations

import os
import re
import shutil
import tempfile

from trelvanic._store_layout import observable_array

# The lock file lives in the folder of an empty array of its own: Zarr reads an array's folder
# only for its chunks, whereas a file beside the arrays makes Zarr warn, on every listing of
# the group, of an object it does not recognise. Stores made before kept the lock beside the
# arrays under the old name; the first run that locks them the new way removes it.
LOCK_ARRAY = "lock"
LOCK_FILE = os.path.join(LOCK_ARRAY, "trelvanic.lock")
_OLD_LOCK_FILE = "trelvanic.lock"
METADATA = "zarr.json"
# A store is made in a folder of this prefix inside its directory, then moved into place.
_NEW = ".trelvanic-new-"
# Zarr writes each file as "<name>.<uuid4 hex>.partial" and renames it into place; a process
# killed in between leaves that file behind.
_PARTIAL = re.compile(r"\.[0-9a-f]{32}\.partial$")
# A chunk's file of a (batches or members, T) array while Zarr writes it: with a weighted sum's
# array, the longest path an observable's name is part of.
_CHUNK_BEING_WRITTEN = os.path.join("c", "0", "0." + "0" * 32 + ".partial")


def entries(path):
    """What the store's directory holds, besides its lock and an unfinished creation."""
    return {name for name in os.listdir(path)
            if name not in (LOCK_ARRAY, _OLD_LOCK_FILE) and not name.startswith(_NEW)}


def make_lock_array(zarr, path):
    """The empty array whose folder holds the store's lock file, made unless it exists (two
    sweeps that start together on a new store may both make it; the metadata is the same)."""
    if os.path.exists(os.path.join(path, LOCK_ARRAY, METADATA)):
        return
    try:
        zarr.create_array(os.path.join(path, LOCK_ARRAY), shape=(0,), dtype="uint8",
                          attributes={"about": "holds the lock of the sweep writing this store"})
    except zarr.errors.ContainsArrayError:
        pass


def check_path(path):
    """Refuse a store path that cannot hold a store, before anything is made or locked."""
    if os.path.islink(path) and not os.path.exists(path):
        raise ValueError(
            f"store {path!r} is a symbolic link to {os.readlink(path)!r}, which does not "
            "exist; create the directory it points to, or pass another path"
        )
    if os.path.exists(path) and not os.path.isdir(path):
        raise ValueError(f"store must be a directory, but {path!r} is a file")
    found = entries(path) if os.path.isdir(path) else set()
    if found and not {METADATA, "complete"} & found:
        raise ValueError(
            f"store {path!r} exists and is not a trelvanic sweep store (it holds neither "
            f"{METADATA} nor complete/); pass a new path or an empty directory"
        )


def _limit(path, name, default):
    existing = os.path.abspath(path)
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    try:
        return os.pathconf(existing, name)
    except (OSError, ValueError, AttributeError):  # not known here: the usual limit
        return default


def check_store_names(store, names):
    """Observable names become folder names in the store: one plain path segment each, that
    the store's file system can hold."""
    name_max = _limit(store, "PC_NAME_MAX", 255)
    path_max = _limit(store, "PC_PATH_MAX", 4096)
    for name in names:
        if (not name or name in (".", "..") or any(c in name for c in "/\\\0")
                or name.startswith("__")):
            raise ValueError(
                f"observable name {name!r} cannot name an array in the store: with store=, "
                "names must be non-empty, hold no '/', '\\' or NUL, not be '.' or '..' and "
                "not start with '__'"
            )
        size = len(os.fsencode(name))
        if size > name_max:
            raise ValueError(
                f"observable name {name[:32]!r}... is {size} bytes long, but the file system "
                f"of store {os.fspath(store)!r} holds names of at most {name_max} bytes; "
                "pass a shorter name"
            )
        deepest = os.path.join(os.path.abspath(store), *observable_array(name, True).split("/"),
                               _CHUNK_BEING_WRITTEN)
        if len(os.fsencode(deepest)) >= path_max:
            raise ValueError(
                f"observable name {name[:32]!r}... makes paths in store {os.fspath(store)!r} "
                f"longer than its file system's limit of {path_max} bytes; pass a shorter "
                "name or a store path nearer the root"
            )


def clear_leftovers(path):
    """Remove what a killed run leaves: an unfinished creation, half-written files. Only
    under the store's lock, when no other process writes it."""
    for name in os.listdir(path):
        if name.startswith(_NEW):
            shutil.rmtree(os.path.join(path, name), ignore_errors=True)
        elif name == _OLD_LOCK_FILE:
            os.remove(os.path.join(path, name))
    for root, _, files in os.walk(path):
        for name in files:
            if _PARTIAL.search(name):
                os.remove(os.path.join(root, name))


def make_in_place(path, build):
    """Make the store's contents with ``build(folder)`` in a new folder inside ``path``, then
    move them into ``path``: the array ``complete`` first (it carries the store's record, so
    that a store interrupted from then on is recognised and its missing metadata rebuilt), the
    group's metadata last. Interrupted before that, the directory holds no store and the next
    run makes it again."""
    folder = tempfile.mkdtemp(prefix=_NEW, dir=path)
    try:
        build(folder)
        rest = sorted(set(os.listdir(folder)) - {"complete", METADATA})
        for name in ["complete", *rest, METADATA]:
            os.rename(os.path.join(folder, name), os.path.join(path, name))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
