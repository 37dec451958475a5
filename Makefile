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

.PHONY: bench bench-quick bench-ensemble bench-adaptive bench-threads bench-alignment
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

bench-ensemble:
	VENV=$(VENV) scripts/bootstrap.sh bench
	$(PY) benchmarks/bench_ensemble.py

bench-adaptive:
	VENV=$(VENV) scripts/bootstrap.sh bench
	$(PY) benchmarks/bench_adaptive.py

bench-threads:
	VENV=$(VENV) scripts/bootstrap.sh bench
	$(PY) benchmarks/bench_threads.py

bench-alignment:
	VENV=$(VENV) scripts/bootstrap.sh bench
	$(PY) benchmarks/bench_alignment.py

.PHONY: sanitize
sanitize:
	scripts/sanitize-test.sh
