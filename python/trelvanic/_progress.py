"""The progress bars of ``propagate`` (simulated time in fs) and ``sweep`` (members done)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from trelvanic import units


def progress_bar(extra: str, **settings: Any) -> Any:
    """A tqdm bar with these settings; tqdm is optional, so its absence is worded with the
    extra that brings it."""
    try:
        from tqdm.auto import tqdm
    except ImportError as error:
        raise ImportError(f"progress=True needs tqdm: pip install {extra}") from error
    return tqdm(**settings)


def time_monitor(progress: bool, steps: int, dt: float) -> tuple[Callable[[float], None], Any]:
    """The callable the engine reports progress to, and the bar to close (None without one).

    The engine reports the simulated time reached in units of dt (RK4 its steps done, the
    adaptive methods t / dt, whatever steps they take); the bar counts that time in fs, the
    same for every method."""
    if not progress:
        return (lambda done: None), None
    in_fs = dt / units.fs
    total = steps * in_fs
    # Four significant digits of the run's length, as many decimals for the time reached.
    digits = max(0, 3 - int(np.floor(np.log10(total))))
    bar = progress_bar("tqdm (or trelvanic[progress])", total=total, unit="fs",
                       desc="propagate",
                       bar_format=f"{{l_bar}}{{bar}}| {{n:.{digits}f}}/{{total:.{digits}f}} fs "
                                  "[{elapsed}<{remaining}]")

    def report(done: float) -> None:
        bar.update(done * in_fs - bar.n)

    return report, bar


def member_bar(enabled: bool, total: int, initial: int) -> Any:
    """The bar of a sweep, counted in members (None when not enabled)."""
    if not enabled:
        return None
    return progress_bar("'trelvanic[sweep]'", total=total, initial=initial, unit="member",
                        desc="sweep")
