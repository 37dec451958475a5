"""The result of a propagation: save-point times, norms, observables and states."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np


@dataclass(frozen=True, eq=False)
class Result:
    """What :meth:`trelvanic.Hamiltonian.propagate` and :func:`trelvanic.sweep` return.

    Times are in atomic units (ħ = 1), like ``dt``. Arrays carry a leading member axis of
    length ``members`` when the run was batched (``batched`` is True) and none otherwise.

    The counters ``steps``, ``rejected_steps`` and ``h_applications`` measure the work of one
    ``propagate`` call; from :func:`trelvanic.sweep`, which runs one call per batch, each is
    the total over its batches. A call whose members lie on different symmetry blocks of H(t)
    runs one engine call per set of blocks (see ``propagate``), and its counters are the
    totals over those.

    Attributes
    ----------
    times : ndarray, shape (T,)
        Simulated time of every save point: the saved grid steps times ``dt``, or the
        ``save_times`` given.
    save_steps : ndarray, shape (T,)
        The save points in grid steps: int64 where every save point lies on the grid (0,
        every ``save_every``-th step and the last step by default), else ``times / dt``
        as float64 (``save_times`` between grid points, adaptive methods only).
    norm : ndarray, shape (B, T) or (T,)
        The norm ‖ψ‖ of each member at every save point.
    final_state : ndarray of complex128, shape (B, N) or (N,), or None
        The state after the last step (None from a sweep with ``keep_final_state=False``).
    states : ndarray of complex128, shape (B, T, N) or (T, N), or None
        The state at every save point, only with ``store_states=True``.
    expect : dict of str to ndarray
        ⟨ψ|O|ψ⟩ for every observable: float64 when O is Hermitian, complex128 otherwise;
        shape (B, T) or (T,), or (T,) for the weighted ensemble average when weights were given.
    weights : ndarray, shape (B,), or None
        The ensemble weights normalised to sum 1, when given.
    dt : float
        The grid step in atomic units.
    method : str
        The integration method ("rk4", "dop853" or "dop853_interaction").
    steps : int
        Accepted integration steps: the grid's steps for "rk4", the steps an adaptive method
        took for its whole batch (which shares one step-size sequence); summed over the
        engine calls of the symmetry blocks (above).
    rejected_steps : int
        Step attempts an adaptive method rejected and retried (0 for "rk4").
    h_applications : int
        Applications of H(t) to the batch (each covers all the members of its engine call).
    initial_norm : ndarray, shape (B,), or float, or None
        ‖ψ(0)‖ of each member, computed from psi0 (None where not known: then ``norm_drift``
        is measured from the first save point).
    norm_drift : float
        The largest |‖ψ(t)‖ − ‖ψ(0)‖| of any member at any save point (from ψ(0) also when
        the first save point lies later).
    """

    times: np.ndarray
    save_steps: np.ndarray
    norm: np.ndarray
    final_state: np.ndarray | None
    states: np.ndarray | None
    expect: dict[str, np.ndarray]
    weights: np.ndarray | None
    dt: float
    method: str
    steps: int
    rejected_steps: int = 0
    h_applications: int = 0
    initial_norm: np.ndarray | float | None = None
    norm_drift: float = field(init=False)

    def __post_init__(self) -> None:
        norm = np.asarray(self.norm)
        drift = 0.0
        if norm.size:
            start = norm[..., 0] if self.initial_norm is None else np.asarray(self.initial_norm)
            drift = float(np.max(np.abs(norm - start[..., None])))
        object.__setattr__(self, "norm_drift", drift)

    @property
    def batched(self) -> bool:
        """True when the arrays carry a leading member axis."""
        return np.ndim(self.norm) == 2

    @property
    def members(self) -> int:
        """The number of members B (1 for an unbatched run)."""
        return np.shape(self.norm)[0] if self.batched else 1

    def plot(
        self,
        observables: list[str] | None = None,
        *,
        members: Any = "average",
        norm: bool = True,
        time_unit: str = "fs",
        axes: Any = None,
    ) -> tuple[Any, Any]:
        """Plot observables and the norm against time (needs matplotlib).

        One panel holds the observables, labelled ⟨name⟩ on the y axis (the legend names
        them when there are more than three), and a second the norm. Tick labels show full
        values, without an offset or a scientific multiplier, so a norm of 0.9999999 reads as
        such. Legends sit to the right of their panel, clear of the curves; a new figure makes
        room for them, and with ``axes`` of your own a constrained layout (or
        ``Figure.tight_layout``) does.

        Parameters
        ----------
        observables : list of str, optional
            Names from ``expect`` to draw (default: all), in one panel; the real part of a
            complex one.
        members : "average", "all" or sequence of int
            For a batched result: the mean over members (default), every member, or the
            members given. A weighted result's observables are already the ensemble average.
        norm : bool
            Add a panel with ‖ψ‖ (default True).
        time_unit : str
            The unit of the time axis: "fs" (default) or "femtosecond", "ps" or "picosecond",
            "as" or "attosecond", "au" or "a.u." (atomic units, like ``times``).
        axes : sequence of matplotlib Axes, optional
            Draw into these (one per panel) instead of a new figure.

        Returns
        -------
        (Figure, ndarray of Axes)

        Raises
        ------
        ValueError
            For an unknown time unit (the message lists the accepted names), an observable
            that is not in ``expect``, a wrong ``members`` or number of ``axes``, or nothing
            to plot.
        """
        from trelvanic.plotting import plot_result

        return plot_result(self, observables, members=members, norm=norm,
                           time_unit=time_unit, axes=axes)

    def to_xarray(self) -> Any:
        """The result as an ``xarray.Dataset`` (needs xarray).

        Dimensions ("member", "time", "state"), with no "member" when the run was not
        batched; coordinates ``time`` (a.u.), ``time_fs`` and ``save_step``; variables
        ``norm``, ``final_state`` (when kept), ``states`` (when stored), ``weights`` (when
        given) and one per observable under its own name (``expect_<name>`` for a name taken
        by the above or by a dimension);
        attrs with ``dt`` (a.u.), ``dt_fs``, the units and the counters (a sweep's: totals
        over its batches).

        The states, and observables of non-Hermitian operators, are complex. Zarr stores
        them as they are (``ds.to_zarr(path, consolidated=False)``); for NetCDF use the
        h5netcdf engine (installed by ``pip install 'trelvanic[xarray]'``), which writes a
        valid NetCDF-4 file with each complex variable as a compound of its real and
        imaginary parts, read back as complex by h5netcdf and by netCDF4-python
        (``auto_complex=True``)::

            ds = result.to_xarray()
            ds.to_netcdf("run.nc", engine="h5netcdf")
            back = xarray.open_dataset("run.nc", engine="h5netcdf")

        NetCDF3 (the scipy engine) holds no complex numbers at all.

        Raises
        ------
        ValueError
            When two observables would be one variable (``"norm"`` and ``"expect_norm"``),
            naming both: rename one rather than lose it.
        """
        from trelvanic._xarray import to_dataset

        return to_dataset(self)

    def __repr__(self) -> str:
        shape = f"{self.members} members" if self.batched else "1 state"
        names = ", ".join(self.expect) or "none"
        state = self.final_state if self.final_state is not None else self.states
        dimension = "" if state is None else f"N={state.shape[-1]}, "
        return (
            f"<trelvanic.Result: {shape}, {dimension}"
            f"{len(self.times)} save points up to t={self.times[-1]:g} a.u., method={self.method}, "
            f"steps={self.steps}, observables: {names}>"
        )
