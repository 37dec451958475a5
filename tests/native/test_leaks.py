"""Resident memory stays flat over 10,000 calls of each entry (and of the batched engine's
entries), valid and rejected calls in turn; the cached entry releases and rebuilds its cache
across dimensions on every valid call."""

import os
import subprocess
import sys

import pytest
from helpers.entry_table import ENTRIES

CALLS = 10_000
# Keeping one small allocation per call (at least 32 bytes with the allocator's header) grows
# the resident set by more than 300 KiB over the calls; a flat run stays at 0.
BOUND_KIB = 256

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's quarantine holds freed memory back, so resident size shows nothing",
)


@pytest.mark.parametrize("name", [*ENTRIES, "engine"])
def test_resident_memory_stays_flat(name):
    # A process of its own: its resident set holds this entry's calls only.
    done = subprocess.run(
        [sys.executable, "-m", "helpers.leak_check", name, str(CALLS)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    before, after = map(int, done.stdout.split())
    assert after - before <= BOUND_KIB, f"grew by {after - before} KiB over {CALLS} calls"
