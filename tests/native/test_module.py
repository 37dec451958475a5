"""The module's face: import gate, docstring, record class, argument conversions, results."""

import glob
import os
import shutil
import subprocess
import sys

import _trelvanic
import numpy as np
import pytest
import scipy.sparse as sp


def small_problem(n=3, length=7):
    H0 = sp.csr_matrix(np.diag(np.arange(1.0, n + 1)).astype(complex))
    mux = sp.csr_matrix((np.eye(n, k=1) + np.eye(n, k=-1)).astype(complex))
    muy = sp.csr_matrix((n, n), dtype=complex)
    psi0 = np.zeros(n, complex)
    psi0[0] = 1
    return H0, mux, muy, np.linspace(0, 1, length), np.zeros(length), psi0


def test_module_docstring():
    doc = _trelvanic.__doc__
    assert doc.startswith("Sparse matrix RK4 propagator for excitation dynamics (")
    assert doc.endswith(")")


def test_performance_metrics_is_a_read_only_record_without_constructor():
    cls = _trelvanic.PerformanceMetrics
    message = r"^_trelvanic\.PerformanceMetrics: No constructor defined!$"
    with pytest.raises(TypeError, match=message):
        cls()
    for name in ("matrix_update_time", "rk4_step_time", "matrix_updates", "rk4_steps"):
        prop = getattr(cls, name)
        assert isinstance(prop, property) and prop.fset is None


def test_get_omp_max_threads():
    assert isinstance(_trelvanic.get_omp_max_threads(), int)
    assert _trelvanic.get_omp_max_threads() >= 1
    with pytest.raises(TypeError):
        _trelvanic.get_omp_max_threads(1)


def test_trelvane_eigen_has_no_defaults_and_named_parameters():
    H0, mux, muy, Ex, Ey, psi0 = small_problem()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.1)
    out = _trelvanic.trelvane_eigen(
        H0=H0, mux=mux, muy=muy, Ex=Ex, Ey=Ey, psi0=psi0, dt=0.1,
        return_traj=False, stride=1, renorm=False,
    )
    assert out.shape == (1, 3)


@pytest.mark.parametrize(
    "change",
    [
        {"Ex": "list"},
        {"psi0": "float64"},
        {"Ex": "int64"},
        {"stride": 2},
    ],
    ids=["Ex-as-list", "psi0-float64", "Ex-int64", "stride-int"],
)
def test_accepted_conversions(change):
    H0, mux, muy, Ex, Ey, psi0 = small_problem()
    expected = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.1, True, 1, False)
    stride = 1
    if change.get("Ex") == "list":
        Ex = list(Ex)
    if change.get("Ex") == "int64":
        Ex = np.arange(7)
        expected = _trelvanic.trelvane_eigen(H0, mux, muy, Ex * 1.0, Ey, psi0, 0.1, True, 1, False)
    if change.get("psi0") == "float64":
        psi0 = psi0.real.copy()
    if "stride" in change:
        stride = change["stride"]
        expected = expected[::2]
    out = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.1, True, stride, False)
    np.testing.assert_array_equal(out, expected)


def test_float_stride_is_an_argument_mismatch():
    H0, mux, muy, Ex, Ey, psi0 = small_problem()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.1, True, 2.0, False)


@pytest.mark.parametrize("return_traj", [False, True], ids=["final", "trajectory"])
def test_result_is_two_dimensional_fortran_complex128(return_traj):
    H0, mux, muy, Ex, Ey, psi0 = small_problem()
    out = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.1, return_traj, 1, False)
    assert out.ndim == 2 and out.dtype == np.complex128
    assert out.flags.f_contiguous and out.flags.writeable and out.flags.owndata is False


def find_other_interpreter():
    here = f"{sys.version_info[0]}.{sys.version_info[1]}"
    for name in ["python3"] + [f"python3.{minor}" for minor in range(9, 16)]:
        path = shutil.which(name)
        if path is None:
            continue
        run = subprocess.run(
            [path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True, text=True,
        )
        if run.returncode == 0 and run.stdout.strip() != here:
            return path
    return None


def test_import_gate_refuses_another_minor_version(tmp_path):
    """The compiled module loaded into an interpreter of another minor version refuses.

    The copy is named with the other interpreter's extension suffix; lazy symbol binding lets
    the module's init function run its version check before any missing symbol is needed.
    """
    built = _trelvanic.__file__
    other = find_other_interpreter()
    if other is None:
        pytest.skip("no interpreter of another minor version on this machine")
    probe = subprocess.run(
        [other, "-c", "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0])"],
        capture_output=True, text=True, check=True,
    )
    shutil.copy(built, tmp_path / ("_trelvanic" + probe.stdout.strip()))
    result = subprocess.run(
        [other, "-c", "import os, sys; print(sys.version); "
         "sys.setdlopenflags(os.RTLD_LAZY); import _trelvanic"],
        capture_output=True, text=True, cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": str(tmp_path)},
    )
    other_version = result.stdout.splitlines()[0]
    compiled = f"{sys.version_info[0]}.{sys.version_info[1]}"
    assert result.returncode != 0
    assert (
        "ImportError: Python version mismatch: module was compiled for Python "
        f"{compiled}, but the interpreter version is incompatible: {other_version}."
    ) in result.stderr


def test_built_module_is_the_installed_one():
    # The tests must exercise the installed extension, not a stray build next to them.
    assert "site-packages" in _trelvanic.__file__
    assert not glob.glob(os.path.join(os.path.dirname(__file__), "_trelvanic*"))
