"""Every recipe of the README, the user guide and the tutorials that starts a LocalCluster runs
as a script, as written: Dask spawns its workers, which import the main module again, so a
recipe without the `if __name__ == "__main__":` guard fails there."""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("dask.distributed")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = ["README.md", *(os.path.join("docs", folder, name)
                        for folder in ("guide", "tutorials")
                        for name in sorted(os.listdir(os.path.join(ROOT, "docs", folder))))]


def recipes():
    for page in PAGES:
        with open(os.path.join(ROOT, page), encoding="utf-8") as file:
            blocks = re.findall(r"^```python\n(.*?)^```$", file.read(), re.S | re.M)
        for number, block in enumerate(blocks):
            if "LocalCluster(" in block:
                yield pytest.param(block, id=f"{page} block {number}")


@pytest.mark.parametrize("recipe", list(recipes()))
def test_local_cluster_recipe_runs_as_a_script(recipe, tmp_path):
    script = tmp_path / "recipe.py"
    script.write_text(recipe)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip(), "the recipe prints its result"
