"""Plots of a :class:`Result` with matplotlib (an optional dependency: ``trelvanic[plot]``)."""

from __future__ import annotations

import numpy as np

from trelvanic import units

_TIME_UNITS = {"fs": (units.fs, "time (fs)"), "au": (1.0, "time (a.u.)")}


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("plotting needs matplotlib: pip install 'trelvanic[plot]'") from error
    return plt


def _curves(values, batched, members, label):
    """(label, curve) pairs of a (T,) or (B, T) array for the chosen members."""
    if not batched or values.ndim == 1:
        return [(label, values)]
    if members == "average":
        return [(f"{label} (mean)", values.mean(axis=0))]
    chosen = range(values.shape[0]) if members == "all" else members
    return [(f"{label} [{b}]", values[b]) for b in chosen]


def plot_result(result, observables=None, *, members="average", norm=True, time_unit="fs",
                axes=None):
    """Observables and the norm of ``result`` against time; returns (figure, axes array)."""
    if time_unit not in _TIME_UNITS:
        raise ValueError(f"time_unit must be 'fs' or 'au', got {time_unit!r}")
    if isinstance(members, str) and members not in ("average", "all") or not (
        isinstance(members, str) or np.iterable(members)
    ):
        raise ValueError(f"members must be 'average', 'all' or a sequence of indices, got "
                         f"{members!r}")
    names = list(result.expect) if observables is None else list(observables)
    missing = [name for name in names if name not in result.expect]
    if missing:
        raise ValueError(f"observables {missing} are not in the result; it has "
                         f"{list(result.expect)}")
    panels = int(bool(names)) + int(bool(norm))
    if panels == 0:
        raise ValueError("nothing to plot: the result has no observables and norm=False")
    plt = _pyplot()
    if axes is None:
        fig, axes = plt.subplots(panels, 1, sharex=True, squeeze=False,
                                 figsize=(7, 2.2 + 2.2 * panels))
        axes = axes[:, 0]
    else:
        axes = np.atleast_1d(np.asarray(axes, dtype=object))
        if len(axes) != panels:
            raise ValueError(f"axes must hold {panels} axes (one per panel), got {len(axes)}")
        fig = axes[0].figure
    scale, time_label = _TIME_UNITS[time_unit]
    t = np.asarray(result.times) / scale
    panel = iter(axes)
    if names:
        ax = next(panel)
        weighted = result.weights is not None
        for name in names:
            values = result.expect[name]
            if np.iscomplexobj(values):
                values = values.real
                name = f"Re {name}"
            if weighted and values.ndim == 1 and result.batched:
                name = f"{name} (weighted)"
            for label, curve in _curves(values, result.batched, members, name):
                ax.plot(t, curve, label=label)
        ax.set_ylabel("⟨O⟩")
        ax.legend(loc="best", fontsize="small")
    if norm:
        ax = next(panel)
        for label, curve in _curves(np.asarray(result.norm), result.batched, members, "‖ψ‖"):
            ax.plot(t, curve, label=label)
        ax.set_ylabel("norm ‖ψ‖")
        ax.legend(loc="best", fontsize="small")
    axes[-1].set_xlabel(time_label)
    return fig, axes
