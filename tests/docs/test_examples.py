"""The example scripts run to the end on small problems and their own checks pass."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")

SCRIPTS = {
    "two_level": ["two_level.py"],
    # Bases that hold the thermal ensemble (J <= 3 holds 5 K; at 30 K it takes J <= 8).
    "demo": ["demo.py", "--jmax", "3", "--temperature", "5"],
    "all_propagators": ["all_propagators.py", "--jmax", "2", "--width", "15"],
    "sweep_study": ["sweep_study.py", "--jmax", "8", "--batch-size", "8"],
    "alignment": ["alignment.py"],
    "orientation": ["orientation.py", "--jmax", "20", "--temperature", "1"],
    "vmi_alignment": ["vmi_alignment.py", "--jmax", "22", "--temperature", "2",
                      "--intensity", "1.5e13", "--focal-points", "2"],
    "three_d_alignment": ["three_d_alignment.py", "--jmax", "10", "--intensity", "2e12"],
    "optimal_orientation": ["optimal_orientation.py", "--maxiter", "5"],
    "collisional_alignment": ["collisional_alignment.py", "--jmax", "30", "--temperature", "100",
                              "--pressures", "2", "4", "--revivals", "1"],
}


@pytest.mark.parametrize("command", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_example_checks_pass(command, tmp_path):
    extra = {
        "demo.py": ["--plot", str(tmp_path / "populations.png")],
        "alignment.py": ["--plot", str(tmp_path / "alignment.png")],
        "orientation.py": ["--plot", str(tmp_path / "orientation.png")],
        "vmi_alignment.py": ["--plot", str(tmp_path / "vmi_alignment.png")],
        "three_d_alignment.py": ["--plot", str(tmp_path / "three_d_alignment.png")],
        "optimal_orientation.py": ["--plot", str(tmp_path / "optimal_orientation.png")],
        "collisional_alignment.py": ["--plot", str(tmp_path / "collisional_alignment.png")],
        "sweep_study.py": ["--store", str(tmp_path / "sweep.zarr")],
    }.get(command[0], [])
    run = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, command[0]), *command[1:], *extra],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "checks passed" in run.stdout.splitlines()
    assert "FAILED" not in run.stdout
