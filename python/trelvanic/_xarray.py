"""A :class:`Result` as an ``xarray.Dataset`` (an optional dependency: ``trelvanic[xarray]``)."""

from __future__ import annotations

import numpy as np

from trelvanic import units

# Names of the Dataset's variables, coordinates and dimensions: an observable of one of these
# names is stored as expect_<name>.
_RESERVED = ("norm", "final_state", "states", "weights", "save_step", "time", "time_fs",
             "member", "state")


def _observable_variables(names):
    """The variable of each observable: its name, or expect_<name> for a reserved one. Two
    observables that would share a variable are refused rather than renamed further: the
    variable names are what a Dataset is read by, and a second rule would make them guesses."""
    variables = {name: f"expect_{name}" if name in _RESERVED else name for name in names}
    taken = {}
    for name, variable in variables.items():
        if variable in taken:
            raise ValueError(
                f"the observables {taken[variable]!r} and {name!r} would both be the Dataset "
                f"variable {variable!r} (an observable named like a variable of the result "
                "is stored as expect_<name>); rename one of them, e.g. with "
                "dataclasses.replace(result, expect={...})"
            )
        taken[variable] = name
    return variables


def to_dataset(result):
    """The Dataset of ``result``: dims ("member", "time", "state"), times in a.u. and fs."""
    try:
        import xarray as xr
    except ImportError as error:
        raise ImportError("to_xarray needs xarray: pip install 'trelvanic[xarray]'") from error
    member = ("member",) if result.batched else ()
    time_attrs = {"units": "a.u. of time (hbar/E_h = 24.188843 as)", "long_name": "time"}
    coords = {
        "time": ("time", np.asarray(result.times), time_attrs),
        "time_fs": ("time", np.asarray(result.times) / units.fs, {"units": "fs"}),
        "save_step": ("time", np.asarray(result.save_steps), {"long_name": "grid step"}),
    }
    if result.batched:
        coords["member"] = ("member", np.arange(result.members))
    data = {
        "norm": (member + ("time",), np.asarray(result.norm), {"long_name": "norm of the state"}),
    }
    if result.final_state is not None:
        data["final_state"] = (member + ("state",), np.asarray(result.final_state),
                               {"long_name": "state after the last step"})
    if result.states is not None:
        data["states"] = (member + ("time", "state"), np.asarray(result.states),
                          {"long_name": "state at each save point"})
    if result.weights is not None:
        data["weights"] = ("member", np.asarray(result.weights),
                           {"long_name": "normalised ensemble weight"})
    variables = _observable_variables(list(result.expect))
    for name, values in result.expect.items():
        values = np.asarray(values)
        variable = variables[name]
        dims = ("time",) if values.ndim == 1 else member + ("time",)
        what = "weighted ensemble average" if values.ndim == 1 and result.batched else "<psi|O|psi>"
        data[variable] = (dims, values, {"long_name": f"{what} of {name}"})
    attrs = {
        "dt": result.dt,
        "dt_fs": result.dt / units.fs,
        "units": "atomic units (hbar = m_e = e = 4 pi eps_0 = 1)",
        "method": result.method,
        "steps": result.steps,
        "rejected_steps": result.rejected_steps,
        "h_applications": result.h_applications,
        "norm_drift": result.norm_drift,
        "observables": ", ".join(result.expect),
    }
    return xr.Dataset(data, coords=coords, attrs=attrs)
