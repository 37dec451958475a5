"""The README's first example and the user guide's examples run as written, so that they cannot
fall behind the package."""

import os
import re

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python_blocks(page):
    """The python blocks of `page`, a path relative to the repository's root."""
    with open(os.path.join(ROOT, page), encoding="utf-8") as file:
        return re.findall(r"^```python\n(.*?)^```$", file.read(), re.S | re.M)


def run(block, name, namespace):
    exec(compile(block, name, "exec"), namespace)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_thermal_ensemble_and_storage_examples(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    [ensemble] = python_blocks("README.md")
    [storage] = python_blocks("docs/guide/thermal_ensemble.md")
    namespace = {"__name__": "guide"}
    run(ensemble, "README.md (thermal ensemble)", namespace)
    res = namespace["res"]
    # Every |0, J, M> with J <= 10 is a member; the resonant pulse moves a sizeable part of the
    # weighted population to v = 1 while the norm holds.
    assert res.members == 121 and res.method == "dop853_interaction"
    assert res.expect["v=1"][0] == 0.0 and 0.1 < res.expect["v=1"][-1] < 0.9
    assert res.norm_drift < 1e-5
    assert os.path.getsize(tmp_path / "thermal.png") > 0

    run(storage, "thermal_ensemble.md (storage)", namespace)
    back = namespace["back"]
    try:
        assert back["final_state"].dtype == np.complex128
        np.testing.assert_array_equal(back["final_state"], res.final_state)
        np.testing.assert_array_equal(back["v=1"], res.expect["v=1"])
    finally:
        back.close()
    assert (tmp_path / "run.zarr").is_dir()


def test_control_terms_example():
    [block] = python_blocks("docs/guide/control_terms.md")
    namespace = {"__name__": "guide"}
    run(block, "control_terms.md", namespace)
    res, t = namespace["res"], namespace["res"].times
    cos2 = res.expect["cos2"]
    assert abs(cos2[0] - 1 / 3) < 1e-12 and res.norm_drift < 1e-6
    # Aligned after the pulse (its peak at 300 fs), well beyond the isotropic 1/3.
    peak = int(np.argmax(cos2))
    fs = namespace["units"].fs
    assert 0.6 < cos2[peak] < 0.8 and 300 * fs < t[peak] < 1500 * fs


def test_open_systems_example():
    [block] = python_blocks("docs/guide/open_systems.md")
    namespace = {"__name__": "guide"}
    run(block, "open_systems.md", namespace)
    res, rate, revival = namespace["res"], namespace["rate"], namespace["revival"]
    assert np.allclose(res.norm, 1.0, atol=1e-9)
    cos2, times = res.expect["cos2"], res.times
    # The full revival one period on: its excursion from the permanent alignment shrinks by
    # exp(-rate * revival) (the closed form of pure dephasing of every coherence).
    permanent = np.real(np.diag(res.final_state) @ namespace["rotor"].cos2_theta.diagonal())
    first = (times > 0.2 * revival) & (times < 1.1 * revival)
    later = np.searchsorted(times, times[first] + revival - 1e-9 * revival)
    ratio = (cos2[later] - permanent) @ (cos2[first] - permanent) / np.sum(
        (cos2[first] - permanent) ** 2)
    assert abs(ratio - np.exp(-rate * revival)) < 1e-4


def test_molecules_example():
    [block] = python_blocks("docs/guide/molecules.md")
    namespace = {"__name__": "guide"}
    run(block, "molecules.md", namespace)
    res, ps = namespace["res"], namespace["units"].ps
    cos2 = res.expect["cos2"]
    assert res.members == 16 and abs(cos2[0] - 1 / 3) < 1e-12
    # The half revival of N2 (T_rev = 8.38 ps) after the pulse's peak at 0.32 ps.
    peak = int(np.argmax(cos2))
    assert 0.8 < cos2[peak] < 0.87 and 4.2 * ps < res.times[peak] < 4.6 * ps
    populations = np.array([res.expect[f"J={j}"] for j in range(21)])
    after = res.times > 0.8 * ps
    assert np.ptp(populations[:, after], axis=1).max() < 1e-9
    np.testing.assert_allclose(populations.sum(axis=0), 1.0, atol=1e-7)


def test_optimal_control_example():
    [block] = python_blocks("docs/guide/optimal_control.md")
    namespace = {"__name__": "guide"}
    run(block, "optimal_control.md", namespace)
    ceiling = np.linalg.eigvalsh(namespace["cos"]).max()
    assert round(ceiling, 4) == 0.9062
    assert abs(namespace["found"].value - ceiling) < 1e-4
