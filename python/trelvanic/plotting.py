"""Plots of a :class:`Result` with matplotlib (an optional dependency: ``trelvanic[plot]``)."""

from __future__ import annotations

import math

import numpy as np

from trelvanic import units

# Every name ``time_unit`` accepts: (size of one unit in a.u. of time, axis label).
TIME_UNITS = {
    "fs": (units.fs, "fs"),
    "femtosecond": (units.fs, "fs"),
    "ps": (units.ps, "ps"),
    "picosecond": (units.ps, "ps"),
    "as": (units.attosecond, "as"),
    "attosecond": (units.attosecond, "as"),
    "au": (1.0, "a.u."),
    "a.u.": (1.0, "a.u."),
}
# Observables named on the y axis one by one up to this many; more are named by the legend.
_NAMED_ON_AXIS = 3
# Legend entries per column: a longer legend wraps into more columns instead of outgrowing
# the panel, and a new figure widens by _LEGEND_COLUMN_WIDTH inches for each column.
_LEGEND_ROWS = 12
_LEGEND_COLUMN_WIDTH = 1.8
# A panel with more curves than this gets no legend: with ten colours in matplotlib's cycle,
# its entries could not tell the curves apart, and it would crowd out the data.
_LEGEND_MAX = 4 * _LEGEND_ROWS


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("plotting needs matplotlib: pip install 'trelvanic[plot]'") from error
    return plt


def _time_scale(time_unit):
    """(one unit in a.u., x-axis label) for a name of :data:`TIME_UNITS`."""
    if not isinstance(time_unit, str) or time_unit not in TIME_UNITS:
        accepted = ", ".join(repr(name) for name in TIME_UNITS)
        raise ValueError(f"time_unit must be one of {accepted}; got {time_unit!r}")
    scale, name = TIME_UNITS[time_unit]
    return scale, f"time ({name})"


def _curves(values, batched, members, label):
    """(label, curve) pairs of a (T,) or (B, T) array for the chosen members."""
    if not batched or values.ndim == 1:
        return [(label, values)]
    if members == "average":
        return [(f"{label} (mean)", values.mean(axis=0))]
    chosen = range(values.shape[0]) if members == "all" else members
    return [(f"{label} [{b}]", values[b]) for b in chosen]


def _observables_label(brackets):
    """The y label of the observables panel: the ⟨name⟩ of each, or a generic one for many."""
    if len(brackets) <= _NAMED_ON_AXIS:
        return ", ".join(brackets)
    return "expectation value ⟨O⟩"


def _legend_columns(entries):
    """Columns of a legend of ``entries`` entries; 0 for none."""
    return math.ceil(entries / _LEGEND_ROWS) if entries <= _LEGEND_MAX else 0


def _legend_outside(ax, columns):
    """A legend to the right of the axes, clear of the data."""
    if columns:
        ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0,
                  fontsize="small", ncols=columns)


def _plain_ticks(ax):
    """Tick labels with their full values: no "+1" offset and no "1e-9" multiplier.

    A norm of 0.9999999 then reads as such instead of as a small number plus an offset
    printed in the corner. Axes with another formatter (log, dates) are left as they are.
    """
    from matplotlib.ticker import ScalarFormatter

    for axis in (ax.xaxis, ax.yaxis):
        formatter = axis.get_major_formatter()
        if isinstance(formatter, ScalarFormatter):
            formatter.set_useOffset(False)
            formatter.set_scientific(False)


def plot_result(result, observables=None, *, members="average", norm=True, time_unit="fs",
                axes=None):
    """Observables and the norm of ``result`` against time; returns (figure, axes array)."""
    scale, time_label = _time_scale(time_unit)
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
    # Each panel: (y label, [(legend label, curve), ...]).
    panels = []
    if names:
        weighted = result.weights is not None
        brackets, curves = [], []
        for name in names:
            values = result.expect[name]
            label = name
            if np.iscomplexobj(values):
                values = values.real
                label = f"Re {name}"
                brackets.append(f"Re ⟨{name}⟩")
            else:
                brackets.append(f"⟨{name}⟩")
            if weighted and values.ndim == 1 and result.batched:
                label = f"{label} (weighted)"
            curves += _curves(values, result.batched, members, label)
        panels.append((_observables_label(brackets), curves))
    if norm:
        panels.append(("norm ‖ψ‖", _curves(np.asarray(result.norm), result.batched, members,
                                            "‖ψ‖")))
    if not panels:
        raise ValueError("nothing to plot: the result has no observables and norm=False")
    columns = [_legend_columns(len(curves)) for _, curves in panels]
    plt = _pyplot()
    if axes is None:
        # The constrained layout makes room for the legends beside the panels.
        width = 6.2 + _LEGEND_COLUMN_WIDTH * max(columns)
        fig, axes = plt.subplots(len(panels), 1, sharex=True, squeeze=False,
                                 layout="constrained", figsize=(width, 1.6 + 2.4 * len(panels)))
        axes = axes[:, 0]
    else:
        axes = np.atleast_1d(np.asarray(axes, dtype=object))
        if len(axes) != len(panels):
            raise ValueError(f"axes must hold {len(panels)} axes (one per panel), got "
                             f"{len(axes)}")
        fig = axes[0].figure
    t = np.asarray(result.times) / scale
    for ax, (ylabel, curves), ncols in zip(axes, panels, columns, strict=True):
        for label, curve in curves:
            ax.plot(t, curve, label=label)
        ax.set_ylabel(ylabel)
        _legend_outside(ax, ncols)
        _plain_ticks(ax)
    axes[-1].set_xlabel(time_label)
    return fig, axes


def _angular_arrays(times, theta, density):
    """times (T,), theta (A,) and density (T, A) as float arrays, checked against each other."""
    times, theta = np.asarray(times, dtype=float), np.asarray(theta, dtype=float)
    density = np.asarray(density, dtype=float)
    if times.ndim != 1 or theta.ndim != 1 or density.shape != (len(times), len(theta)):
        raise ValueError(f"density must have shape (len(times), len(theta)) = "
                         f"({times.size}, {theta.size}) with times and theta 1-D, got "
                         f"{density.shape}")
    if len(times) < 1 or len(theta) < 2:
        raise ValueError("theta must hold at least two angles and times at least one time")
    if np.any(np.diff(theta) <= 0) or theta[0] < 0 or theta[-1] > np.pi:
        raise ValueError("theta must increase strictly within [0, pi] (radians)")
    if np.any(np.diff(times) <= 0):
        raise ValueError("times must increase strictly")
    return times, theta, density


def plot_angular_distribution(times, theta, density, *, time_unit="fs", ax=None,
                              cmap="viridis"):
    """P(θ, t) as a picture: time across, θ (degrees, from the polarisation axis) up, the
    density in colour. ``density`` (T, A) holds P at the save points ``times`` (a.u.) and the
    angles ``theta`` (radians), e.g. ``rotor.angular_density(result.states, theta,
    weights=w)``. Returns (figure, axes)."""
    scale, time_label = _time_scale(time_unit)
    times, theta, density = _angular_arrays(times, theta, density)
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(8, 3.6), layout="constrained")
    fig = ax.figure
    mesh = ax.pcolormesh(times / scale, np.degrees(theta), density.T, shading="nearest",
                         cmap=cmap)
    fig.colorbar(mesh, ax=ax, label="P(θ) (per steradian)")
    ax.set_xlabel(time_label)
    ax.set_ylabel("θ (degrees)")
    return fig, ax


def plot_polar_density(times, theta, density, at, *, time_unit="fs", ax=None):
    """P(θ) at chosen times as curves in a polar picture, the polarisation axis up and θ drawn
    on both sides of it (the density does not depend on the side). ``at`` holds the times in
    ``time_unit``; each is drawn at the nearest save point. Returns (figure, polar axes)."""
    scale, _ = _time_scale(time_unit)
    unit = TIME_UNITS[time_unit][1]
    times, theta, density = _angular_arrays(times, theta, density)
    wanted = np.atleast_1d(np.asarray(at, dtype=float))
    if wanted.ndim != 1 or wanted.size == 0 or not np.all(np.isfinite(wanted)):
        raise ValueError(f"at must hold one or more finite times, got {at!r}")
    span = times[[0, -1]] / scale
    if np.any((wanted < span[0]) | (wanted > span[1])):
        raise ValueError(f"at must lie within the save points, [{span[0]:g}, {span[1]:g}] "
                         f"{unit}, got {wanted.tolist()}")
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(5, 5), layout="constrained",
                               subplot_kw={"projection": "polar"})
    fig = ax.figure
    ax.set_theta_zero_location("N")
    both_sides = np.concatenate([theta, 2 * np.pi - theta[::-1]])
    for time in wanted:
        index = int(np.argmin(np.abs(times / scale - time)))
        curve = np.concatenate([density[index], density[index][::-1]])
        ax.plot(both_sides, curve, label=f"{times[index] / scale:g} {unit}")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize="small")
    return fig, ax
