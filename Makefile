# Each target installs what it needs (scripts/bootstrap.sh) before it runs.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: install demo test wheel
install:
	VENV=$(VENV) scripts/bootstrap.sh

demo:
	VENV=$(VENV) scripts/bootstrap.sh examples
	$(PY) examples/demo.py

test:
	VENV=$(VENV) scripts/bootstrap.sh test
	$(PY) -m pytest -q

# A manylinux wheel in dist/ with the OpenMP runtime inside: pip installs it without a compiler.
wheel:
	VENV=$(VENV) scripts/bootstrap.sh wheel
	VENV=$(VENV) scripts/build-wheel.sh dist

# The documentation site, into docs/_build/html: the examples run for the gallery, Sphinx with
# warnings as errors, then the examples of the pages and docstrings run as doctests.
SPHINX := $(VENV)/bin/sphinx-build -W --keep-going -q -d docs/_build/doctrees
.PHONY: docs
docs:
	VENV=$(VENV) scripts/bootstrap.sh docs
	$(PY) docs/gallery_figures.py
	$(SPHINX) -b html docs docs/_build/html
	$(SPHINX) -b doctest docs docs/_build/doctest

.PHONY: bench bench-quick
bench:
	VENV=$(VENV) scripts/bootstrap.sh bench
	$(PY) benchmarks/bench_propagators.py

# Every benchmark in its quick mode, so that none can rot.
bench-quick:
	VENV=$(VENV) scripts/bootstrap.sh sweep
	$(PY) benchmarks/bench_propagators.py --quick
	$(PY) benchmarks/bench_ensemble.py --quick
	$(PY) benchmarks/bench_adaptive.py --quick
	$(PY) benchmarks/bench_sweep.py --quick
	$(PY) benchmarks/bench_threads.py --quick
	$(PY) benchmarks/bench_alignment.py --quick
	$(PY) benchmarks/bench_controls.py --quick
	$(PY) benchmarks/bench_co2.py --quick
	$(PY) benchmarks/bench_traces.py --quick
	$(PY) benchmarks/bench_asymmetric.py --quick

# make bench-NAME runs benchmarks/bench_NAME.py in full: ensemble, adaptive, alignment,
# threads, sweep, controls, co2, traces, asymmetric. (A pattern rule, so these names are not
# declared phony.)
bench-%:
	VENV=$(VENV) scripts/bootstrap.sh bench
	$(PY) benchmarks/bench_$*.py

# The user guide's SLURM recipe on a single-node SLURM started here (root; about 4 minutes).
.PHONY: slurm-check
slurm-check:
	VENV=$(VENV) scripts/bootstrap.sh slurm
	VENV=$(VENV) scripts/slurm-check.sh

.PHONY: sanitize
sanitize:
	scripts/sanitize-test.sh
