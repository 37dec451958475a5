"""Ctrl-C during a long propagation: every entry that steps raises KeyboardInterrupt soon after
the signal instead of running to the end, and the interpreter, the entry and the cache of the
cached entry work as before afterwards. Each entry runs in a child process of its own, which
receives the signal as a terminal would send it."""

import json
import os
import sys

import pytest
from helpers.child_process import interrupt_child
from helpers.entry_table import ENTRIES

STEPPING = [name for name in ENTRIES if not name.startswith("test_")]
# The check runs about every 0.1 s of stepping; the rest is slack for a loaded machine.
LATENCY_BOUND = 0.5


@pytest.mark.parametrize("name", STEPPING)
def test_sigint_raises_keyboard_interrupt_and_leaves_the_module_usable(name):
    sent, out, err, code = interrupt_child(
        [sys.executable, "-m", "helpers.interrupt_check", name], "ready"
    )
    assert code == 0, err
    # The last line: the benchmark entry prints its table before it.
    record = json.loads(out.strip().splitlines()[-1])
    assert record["interrupted_at"] is not None, "the call ran to its end"
    assert record["interrupted_at"] - sent <= LATENCY_BOUND
    assert record["usable"]
    assert record.get("cache_still_right", True)
