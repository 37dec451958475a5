"""Ctrl-C delivered to a child process: the interpreter under test must survive it."""

import signal
import subprocess
import time


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupt_child(command, ready, delay=1.0, timeout=60, **popen):
    """Start `command`, wait for its line `ready`, send SIGINT `delay` seconds later and collect
    it. Returns (the monotonic time the signal was sent, stdout, stderr, exit code); the child
    is killed whatever happens."""
    # A shell runs background jobs with SIGINT ignored, and a Python started that way installs
    # no handler for it; the child gets the default disposition, as in a terminal.
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=_default_sigint, **popen)  # fmt: skip
    try:
        line = child.stdout.readline().strip()
        assert line == ready, line + child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return sent, out, err, child.returncode
