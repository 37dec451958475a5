"""Warnings that point at the caller's line, however deep in trelvanic they are raised."""

from __future__ import annotations

import os
import sys
import warnings
from types import FrameType

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


class UnitsWarning(UserWarning):
    """A number that looks given in a laboratory unit where trelvanic takes atomic units: a
    rotational constant in cm⁻¹, a dt in seconds. A model in reduced units (B = 1) may
    silence it with ``warnings.filterwarnings("ignore", category=trelvanic.UnitsWarning)``."""


def warn(message: str, category: type[Warning]) -> None:
    """:func:`warnings.warn` at the first frame outside the trelvanic package.

    The same check runs from ``propagate``, from ``sweep`` (one or more calls deeper) and from
    a sweep's store, so a fixed ``stacklevel`` would point at trelvanic's own lines on some of
    these paths; the filter that shows a warning once per location would then also show it
    once for all callers.
    """
    frame: FrameType | None = sys._getframe(1)
    level = 2  # as warnings.warn counts: 1 is this function, 2 is `frame`
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)
