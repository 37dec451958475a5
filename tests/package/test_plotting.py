"""Result.plot (matplotlib, Agg) and Result.to_xarray, on results built by hand."""

import dataclasses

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


def test_plot_average(rng):
    res = make_result(rng)
    _, axes = res.plot(members="average", norm=False)
    [ax] = axes
    assert line_labels(ax) == ["population (mean)", "Re coherence (mean)"]
    np.testing.assert_allclose(ax.get_lines()[0].get_ydata(), res.expect["population"].mean(0))
    np.testing.assert_allclose(ax.get_lines()[1].get_ydata(), res.expect["coherence"].real.mean(0))


# One atomic unit of time in attoseconds (CODATA).
AU_TIME_AS = 24.188843265864


@pytest.mark.parametrize(
    ("time_unit", "attoseconds", "label"),
    [
        ("fs", 1e3, "time (fs)"),
        ("femtosecond", 1e3, "time (fs)"),
        ("ps", 1e6, "time (ps)"),
        ("as", 1.0, "time (as)"),
        ("attosecond", 1.0, "time (as)"),
        ("au", AU_TIME_AS, "time (a.u.)"),
        ("a.u.", AU_TIME_AS, "time (a.u.)"),
    ],
)
def test_plot_time_units(rng, time_unit, attoseconds, label):
    res = make_result(rng)
    _, axes = res.plot(members="all", time_unit=time_unit)
    for ax in axes:
        for line in ax.get_lines():
            np.testing.assert_allclose(line.get_xdata(), res.times * AU_TIME_AS / attoseconds,
                                       rtol=1e-9)
    assert axes[-1].get_xlabel() == label


@pytest.mark.parametrize(
    ("observables", "ylabel"),
    [
        (["population"], "⟨population⟩"),
        (["coherence"], "Re ⟨coherence⟩"),
        (["population", "coherence"], "⟨population⟩, Re ⟨coherence⟩"),
        (["population", "coherence", "population", "coherence"], "expectation value ⟨O⟩"),
    ],
    ids=["one", "complex", "two", "many"],
)
def test_plot_observable_axis_label(rng, observables, ylabel):
    _, axes = make_result(rng).plot(observables)
    assert [ax.get_ylabel() for ax in axes] == [ylabel, "norm ‖ψ‖"]


def test_plot_ticks_without_offset(rng):
    # Times far from zero with a small span and norms within 1e-9 of 1: matplotlib's default
    # formatter shows both as small numbers plus an offset ("+1", "+4.134e4").
    res = make_result(rng, batched=False)
    res = dataclasses.replace(res, times=1000 * units.fs + res.times * 1e-3,
                              norm=1 - 1e-9 * np.linspace(0, 1, len(res.times)))
    default = plt.figure().add_subplot()
    default.plot(res.times, res.norm)
    default.figure.canvas.draw()
    assert default.xaxis.get_offset_text().get_text()
    assert default.yaxis.get_offset_text().get_text()

    fig, axes = res.plot(time_unit="au")
    fig.canvas.draw()
    # The top panel shares the bottom one's time axis and hides its labels.
    for axis in [ax.yaxis for ax in axes] + [axes[-1].xaxis]:
        assert axis.get_offset_text().get_text() == ""
        # Each tick label shows its full value.
        ticks = [(tick.get_loc(), tick.label1.get_text()) for tick in axis.get_major_ticks()
                 if tick.label1.get_visible() and tick.label1.get_text()]
        assert len(ticks) >= 2
        for loc, text in ticks:
            assert float(text.replace("\N{MINUS SIGN}", "-")) == pytest.approx(loc, rel=1e-12)


@pytest.mark.parametrize(
    ("members", "observables", "legends"),
    [(3, None, True), (30, ["population"], True), (60, None, False)],
    ids=["few", "many-in-columns", "too-many"],
)
def test_plot_legends_beside_the_data(rng, members, observables, legends):
    fig, axes = make_result(rng, members=members).plot(observables, members="all")
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    for ax in axes:
        if not legends:
            # More curves than colours: a legend could not tell them apart.
            assert ax.get_legend() is None
            continue
        legend = ax.get_legend().get_window_extent(renderer)
        data = ax.get_window_extent(renderer)
        assert legend.x0 > data.x1, (legend, data)
        assert data.width > 0.4 * fig.bbox.width
        assert fig.bbox.contains(legend.x0, legend.y0)
        assert fig.bbox.contains(legend.x1, legend.y1)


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
        ({"time_unit": "minutes"}, "time_unit must be one of 'fs', .*'as', 'attosecond', "
                                    "'au', 'a.u.'; got 'minutes'"),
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

    # Observables named like the Dataset's dimensions or variables keep their own variable;
    # a sweep that kept no final states has no final_state.
    values = res.expect["population"]
    clashing = dataclasses.replace(res, final_state=None,
                                   expect={"member": values, "state": values, "norm": values})
    ds = clashing.to_xarray()
    assert "final_state" not in ds and ds.sizes["member"] == 3
    for name in ("member", "state", "norm"):
        np.testing.assert_array_equal(ds[f"expect_{name}"], values)

    # Two observables that would share a variable are refused, naming both, not one dropped.
    for expect in ({"norm": values, "expect_norm": values},
                   {"expect_time": values, "time": values}):
        first, second = expect
        with pytest.raises(ValueError, match=f"'{first}' and '{second}' would both be"):
            dataclasses.replace(res, expect=expect).to_xarray()


@pytest.mark.parametrize(
    "kind", [{}, {"weighted": True}, {"batched": False}], ids=["batched", "weighted", "single"]
)
def test_to_xarray_round_trips(rng, tmp_path, kind):
    res = make_result(rng, store_states=True, **kind)
    ds = res.to_xarray()
    assert ds["final_state"].dtype == ds["states"].dtype == ds["coherence"].dtype == complex
    ds.to_zarr(tmp_path / "result.zarr", consolidated=False)
    with xr.open_zarr(tmp_path / "result.zarr", consolidated=False) as back:
        xr.testing.assert_identical(back.load(), ds)
    # NetCDF-4 through h5netcdf keeps the complex variables, bit for bit.
    ds.to_netcdf(tmp_path / "result.nc", engine="h5netcdf")
    with xr.open_dataset(tmp_path / "result.nc", engine="h5netcdf") as back:
        back = back.load()
    xr.testing.assert_identical(back, ds)
    for name, values in [("final_state", res.final_state), ("states", res.states),
                         ("coherence", res.expect["coherence"])]:
        assert back[name].dtype == np.complex128
        assert back[name].values.tobytes() == np.ascontiguousarray(values).tobytes()
    # NetCDF3 (SciPy's writer) stores real variables only.
    real = ds.drop_vars(["final_state", "states", "coherence"])
    real.to_netcdf(tmp_path / "result3.nc", engine="scipy")
    with xr.open_dataset(tmp_path / "result3.nc", engine="scipy") as back:
        xr.testing.assert_identical(back.load(), real)


def angular_data():
    times = np.array([0.0, 100.0, 200.0, 300.0]) * units.fs
    theta = np.linspace(0, np.pi, 19)
    density = np.cos(theta)[None, :] ** 2 * np.arange(1.0, 5.0)[:, None]
    return times, theta, density


def test_angular_distribution_picture():
    from trelvanic.plotting import plot_angular_distribution

    times, theta, density = angular_data()
    fig, ax = plot_angular_distribution(times, theta, density, time_unit="ps")
    [mesh] = ax.collections
    np.testing.assert_allclose(np.asarray(mesh.get_array()).reshape(len(theta), len(times)),
                               density.T)
    assert ax.get_xlabel() == "time (ps)" and ax.get_ylabel() == "θ (degrees)"
    x0, x1 = ax.get_xlim()
    assert x0 < 0 < 0.3 < x1 < 0.4  # save points in ps, cells centred on them
    assert len(fig.axes) == 2  # with its colour bar


def test_polar_density_at_the_nearest_save_points():
    from trelvanic.plotting import plot_polar_density

    times, theta, density = angular_data()
    fig, ax = plot_polar_density(times, theta, density, at=[90.0, 300.0])
    assert ax.name == "polar"
    lines = ax.get_lines()
    assert [line.get_label() for line in lines] == ["100 fs", "300 fs"]
    for line, row in zip(lines, (1, 3), strict=True):
        angle, radius = line.get_xdata(), line.get_ydata()
        np.testing.assert_allclose(radius[: len(theta)], density[row])
        # The same density on the other side of the polarisation axis.
        np.testing.assert_allclose(angle[len(theta):], 2 * np.pi - theta[::-1])
        np.testing.assert_allclose(radius[len(theta):], density[row][::-1])


@pytest.mark.parametrize(
    ("change", "match"),
    [
        (dict(density=np.ones((4, 5))), r"density must have shape \(len\(times\), len\(theta\)\)"),
        (dict(theta=np.linspace(0, 4, 19)), r"theta must increase strictly within \[0, pi\]"),
        (dict(times=np.array([0.0, 2.0, 1.0, 3.0])), "times must increase strictly"),
        (dict(at=[400.0]), r"at must lie within the save points, \[0, 300\] fs"),
    ],
    ids=["shape", "theta", "times", "at"],
)
def test_angular_pictures_refuse_bad_arrays(change, match):
    from trelvanic.plotting import plot_polar_density

    times, theta, density = angular_data()
    args = {"times": times, "theta": theta, "density": density, "at": [100.0], **change}
    with pytest.raises(ValueError, match=match):
        plot_polar_density(**args)
