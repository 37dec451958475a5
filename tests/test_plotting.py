"""Result.plot (matplotlib, Agg) and Result.to_xarray, on results built by hand."""

import matplotlib
import numpy as np
import pytest
import xarray as xr

from trelvanic import Result, units

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def make_result(rng, members=3, weighted=False, store_states=False, batched=True):
    T, N = 5, 4
    shape = (members, T) if batched else (T,)
    state_shape = (members, N) if batched else (N,)
    expect = {
        "population": rng.random(shape),
        "coherence": rng.normal(size=shape) + 1j * rng.normal(size=shape),
    }
    weights = None
    if weighted:
        weights = np.arange(1.0, members + 1) / np.arange(1.0, members + 1).sum()
        expect = {k: weights @ v for k, v in expect.items()}
    states = None
    if store_states:
        states = rng.normal(size=(*shape, N)) + 1j * rng.normal(size=(*shape, N))
    return Result(
        times=np.arange(T) * 20.0,
        save_steps=np.arange(T, dtype=np.int64) * 400,
        norm=1 - 1e-9 * rng.random(shape),
        final_state=rng.normal(size=state_shape) + 1j * rng.normal(size=state_shape),
        states=states,
        expect=expect,
        weights=weights,
        dt=0.05,
        method="rk4",
        steps=1600,
        h_applications=6400,
    )


def line_labels(ax):
    return [line.get_label() for line in ax.get_lines()]


def test_plot_every_member(rng):
    res = make_result(rng)
    fig, axes = res.plot(["population"], members="all")
    assert len(axes) == 2 and axes[0].figure is fig
    top, bottom = axes
    assert line_labels(top) == ["population [0]", "population [1]", "population [2]"]
    for b, line in enumerate(top.get_lines()):
        np.testing.assert_array_equal(line.get_xdata(), res.times / units.fs)
        np.testing.assert_array_equal(line.get_ydata(), res.expect["population"][b])
    assert [t.get_text() for t in top.get_legend().get_texts()] == line_labels(top)
    assert len(bottom.get_lines()) == 3
    assert bottom.get_xlabel() == "time (fs)" and bottom.get_ylabel() == "norm ‖ψ‖"


def test_plot_average_in_atomic_units(rng):
    res = make_result(rng)
    _, axes = res.plot(members="average", time_unit="au", norm=False)
    [ax] = axes
    assert line_labels(ax) == ["population (mean)", "Re coherence (mean)"]
    np.testing.assert_allclose(ax.get_lines()[0].get_ydata(), res.expect["population"].mean(0))
    np.testing.assert_allclose(ax.get_lines()[1].get_ydata(), res.expect["coherence"].real.mean(0))
    np.testing.assert_array_equal(ax.get_lines()[0].get_xdata(), res.times)
    assert ax.get_xlabel() == "time (a.u.)"


def test_plot_weighted_and_given_members_into_given_axes(rng):
    res = make_result(rng, weighted=True)
    fig, given = plt.subplots(2, 1)
    _, axes = res.plot(["population"], members=[1], axes=given)
    assert axes[0] is given[0]
    assert line_labels(given[0]) == ["population (weighted)"]
    assert line_labels(given[1]) == ["‖ψ‖ [1]"]
    np.testing.assert_array_equal(given[1].get_lines()[0].get_ydata(), res.norm[1])


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        ({"observables": ["energy"]}, r"observables \['energy'\] are not in the result"),
        ({"time_unit": "ps"}, "time_unit must be 'fs' or 'au'"),
        ({"members": "first"}, "members must be 'average', 'all' or a sequence"),
        ({"observables": [], "norm": False}, "nothing to plot"),
        ({"axes": [None, None, None]}, "axes must hold 2 axes"),
    ],
    ids=["unknown-observable", "time-unit", "members", "nothing", "axes-count"],
)
def test_plot_bad_arguments(rng, kwargs, match):
    with pytest.raises(ValueError, match=match):
        make_result(rng).plot(**kwargs)


def test_to_xarray_layout(rng):
    res = make_result(rng, weighted=True, store_states=True)
    ds = res.to_xarray()
    assert ds["norm"].dims == ("member", "time")
    assert ds["states"].dims == ("member", "time", "state")
    assert ds["population"].dims == ("time",)  # the weighted average
    assert ds["weights"].dims == ("member",)
    np.testing.assert_array_equal(ds["time"], res.times)
    np.testing.assert_allclose(ds["time_fs"], res.times * 24.188843e-3, rtol=1e-7)
    np.testing.assert_array_equal(ds["coherence"], res.expect["coherence"])
    assert ds.attrs["dt"] == 0.05 and ds.attrs["steps"] == 1600
    assert ds.attrs["dt_fs"] == pytest.approx(0.05 * 0.024188843)

    single = make_result(rng, batched=False).to_xarray()
    assert "member" not in single.dims
    assert single["norm"].dims == ("time",) and single["final_state"].dims == ("state",)


def test_to_xarray_round_trips(rng, tmp_path):
    ds = make_result(rng, store_states=True).to_xarray()
    ds.to_zarr(tmp_path / "result.zarr", consolidated=False)
    with xr.open_zarr(tmp_path / "result.zarr", consolidated=False) as back:
        xr.testing.assert_identical(back.load(), ds)
    # NetCDF3 (SciPy's writer) stores real variables only.
    real = ds.drop_vars(["final_state", "states", "coherence"])
    real.to_netcdf(tmp_path / "result.nc", engine="scipy")
    with xr.open_dataset(tmp_path / "result.nc", engine="scipy") as back:
        xr.testing.assert_identical(back.load(), real)
