#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-asan and runs
# the test suite against it, with the sanitizer runtimes preloaded into the interpreter.
# Any sanitizer report aborts the run and fails it. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

# With debug information and unstripped (a release build is stripped), so that a report names
# functions and lines.
VENV=.venv-asan BUILD_DIR=build/asan CMAKE_ARGS="-DTRELVANIC_SANITIZE=ON" \
    SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo scripts/bootstrap.sh test

# libstdc++ is loaded with them: the interpreter does not link it, and ASan resolves the real
# __cxa_throw at start-up, so without it the first C++ exception fails an ASan CHECK (libubsan
# happens to pull libstdc++ in, but the run should not rest on that).
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
runtime+=":$(g++ -print-file-name=libubsan.so)"
# The interpreter itself is not instrumented and keeps objects alive until exit, so leak
# reports would be noise; memory errors and undefined behaviour abort at the first report.
# pytest captures the tests' standard error, and an abort loses what it captured: reports go to
# files instead (child processes included), shown at the end. Any report fails the run.
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
export LD_PRELOAD="$runtime"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
status=0
.venv-asan/bin/python -m pytest -q -p no:cacheprovider "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    exit 1
fi
exit "$status"
