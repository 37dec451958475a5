"""Which workers of a sweep's cluster hang, and which of their batches to run again elsewhere.

Dask drops a worker that stops answering (a SIGSTOP, ``scontrol suspend``, a node that
freezes) only when its heartbeats have been missing for ``distributed.scheduler.worker-ttl``
(5 minutes by default); until then its batches wait for it while the other workers sit idle.
The sweep watches for that itself, from the client, and leaves the user's Dask configuration
alone. A worker is taken for hung when either

- its heartbeats stopped while other workers' go on (compared on the scheduler's clock), or
- it has handed back no batch for far longer than a batch takes (the median so far) while
  another worker is idle.

Its batches then run again on the other workers; the first copy of a batch to finish is used
and the others are dropped, so a false alarm costs only the idle workers' time.
"""

from __future__ import annotations

import statistics

# A worker is hung when it has sent no heartbeat for this long while others did (seconds), or
# for longer with many workers, whose heartbeats Dask spaces out (about n/200 s for n workers).
SILENCE = 10.0
# ... or when it has handed back no batch for this many median batch times, and at least
# STRAGGLER_FLOOR seconds, while another worker is idle.
STRAGGLER_FACTOR = 4.0
STRAGGLER_FLOOR = 5.0


class HungWorkers:
    """What the client knows of each worker's progress; ``poll`` names the batches to run
    again."""

    def __init__(self):
        self.durations = []  # seconds of every batch handed back
        self.quiet_since = {}  # worker -> since when it holds batches without handing one back
        self.suspects = set()  # workers taken for hung: whatever they hold runs again
        self.rerun = set()  # batches that run again (each once)

    def finished(self, worker, seconds, now):
        """A batch computed in ``seconds`` on ``worker`` was handed back at ``now``."""
        self.durations.append(seconds)
        if worker in self.quiet_since:
            self.quiet_since[worker] = now

    def healthy(self, heartbeats):
        """The workers present that are neither silent nor suspected."""
        return set(heartbeats) - self.silent(heartbeats) - self.suspects

    def silent(self, heartbeats, limit=None):
        """Workers whose last heartbeat (scheduler time, by worker) is more than ``limit``
        seconds (by default SILENCE, or more for many workers) behind the newest."""
        if not heartbeats:
            return set()
        newest = max(heartbeats.values())
        if limit is None:
            limit = max(SILENCE, len(heartbeats) / 20)
        return {worker for worker, seen in heartbeats.items() if newest - seen > limit}

    def poll(self, holding, heartbeats, now):
        """The batches to run again, as (worker, batch indices, why), given the batches each
        worker holds (running, waiting to run or finished and not yet handed back) and the
        workers' last heartbeats."""
        for worker in set(self.quiet_since) - set(holding):
            del self.quiet_since[worker]  # idle: its quiet time starts again with new work
        for worker in holding:
            self.quiet_since.setdefault(worker, now)
        silent = self.silent(heartbeats)
        healthy = set(heartbeats) - silent - self.suspects
        if not healthy:
            return []  # nowhere else to run them: Dask's own timeouts decide
        idle = healthy - set(holding)
        limit = None
        if idle and self.durations:
            median = statistics.median(self.durations)
            limit = max(STRAGGLER_FLOOR, STRAGGLER_FACTOR * median)
        newest = max(heartbeats.values())
        found = []
        for worker, indices in sorted(holding.items()):
            quiet = now - self.quiet_since[worker]
            if worker in silent:
                why = (f"has sent no heartbeat for {newest - heartbeats[worker]:.0f} s while "
                       "the other workers do")
            elif worker in self.suspects:
                why = "was taken for hung before"
            elif limit is not None and quiet > limit:
                why = (f"has handed back no batch for {quiet:.0f} s while a batch takes "
                       f"{median:.3g} s (median) and other workers are idle")
            else:
                continue
            new = sorted(set(indices) - self.rerun)
            if new:
                self.suspects.add(worker)
                self.rerun.update(new)
                found.append((worker, new, why))
        return found
