# Each target installs what it needs (scripts/bootstrap.sh) before it runs.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: install demo test
install:
	VENV=$(VENV) scripts/bootstrap.sh

demo:
	VENV=$(VENV) scripts/bootstrap.sh examples
	$(PY) examples/demo.py

test:
	VENV=$(VENV) scripts/bootstrap.sh test
	$(PY) -m pytest -q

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
	$(PY) benchmarks/bench_asymmetric.py --quick

# make bench-NAME runs benchmarks/bench_NAME.py in full: ensemble, adaptive, alignment,
# threads, sweep, controls, co2, asymmetric. (A pattern rule, so these names are not declared phony.)
bench-%:
	VENV=$(VENV) scripts/bootstrap.sh bench
	$(PY) benchmarks/bench_$*.py

.PHONY: sanitize
sanitize:
	scripts/sanitize-test.sh
