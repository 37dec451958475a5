"""Runs the example scripts for the gallery page: their printed output and their figures.

Each script runs in its own process, as a user would run it, and writes into docs/_generated/
(not tracked): NAME.txt holds what it printed, NAME.png its figure where it draws one. A script
that fails its own checks fails this run, so the gallery never shows a broken example.

    python docs/gallery_figures.py
"""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "docs" / "_generated"

# The scripts shown in the gallery, run with their defaults; the plotting ones get --plot.
# sweep_study.py is shown as code only: it kills a sweep and resumes it on a local cluster.
EXAMPLES = ("demo", "alignment", "orientation", "collisional_alignment", "two_level",
            "all_propagators")
PLOTS = {"demo", "alignment", "orientation", "collisional_alignment"}


def run(name):
    arguments = []
    if name in PLOTS:
        arguments = ["--plot", str((OUTPUT / f"{name}.png").relative_to(ROOT))]
    done = subprocess.run([sys.executable, str(ROOT / "examples" / f"{name}.py"), *arguments],
                          capture_output=True, text=True, cwd=ROOT)
    (OUTPUT / f"{name}.txt").write_text(done.stdout)
    return name, done


def main():
    OUTPUT.mkdir(exist_ok=True)
    failed = []
    with ThreadPoolExecutor(max_workers=3) as pool:
        for name, done in pool.map(run, EXAMPLES):
            if done.returncode != 0:
                failed.append(name)
                print(f"examples/{name}.py failed:\n{done.stdout}{done.stderr}", file=sys.stderr)
    if failed:
        sys.exit(f"gallery: {len(failed)} example(s) failed: {', '.join(failed)}")
    print(f"gallery: {len(EXAMPLES)} examples run into {OUTPUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
