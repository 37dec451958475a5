#!/usr/bin/env bash
# Prepares a working environment on a fresh machine and installs the module into it:
# Eigen from Debian's packages when missing, a virtual environment made from CPython 3.13
# (the default python3 only where no 3.13 exists), the Python packages, then `pip install .`.
#
# Usage: scripts/bootstrap.sh [EXTRA ...]   e.g. scripts/bootstrap.sh test examples
# Environment: VENV (default .venv); CMAKE_ARGS (read by scikit-build-core) and BUILD_DIR (the
# incremental build folder, default build/<wheel tag>) select another build, e.g. the sanitizer one.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV="${VENV:-.venv}"
EXTRAS="$(IFS=,; echo "$*")"

say() { printf '[bootstrap] %s\n' "$*" >&2; }

find_python() {
    local candidate version
    if candidate="$(python3.13 -c 'import sys; print(sys.executable)' 2>/dev/null)"; then
        echo "$candidate"; return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        version="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V | tail -n 1 || true)"
        if [ -n "$version" ] && [ -x "$(pyenv prefix "$version")/bin/python3.13" ]; then
            echo "$(pyenv prefix "$version")/bin/python3.13"; return
        fi
    fi
    say "no CPython 3.13 found; falling back to python3 (the module will gate on that version)"
    python3 -c 'import sys; print(sys.executable)'
}

ensure_eigen() {
    if [ -f /usr/include/eigen3/Eigen/Core ] || [[ "${CMAKE_ARGS:-}" == *Eigen3_DIR* ]]; then
        return
    fi
    say "installing Eigen (libeigen3-dev)"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libeigen3-dev >/dev/null
}

ensure_venv() {
    local python="$1"
    if [ -x "$VENV/bin/python" ]; then
        local want have
        want="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
        have="$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
        if [ "$want" = "$have" ]; then return; fi
        say "replacing $VENV (Python $have, want $want)"
        rm -rf "$VENV"
    fi
    say "creating $VENV from $("$python" --version 2>&1)"
    "$python" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
}

# pip prints nothing while it compiles; say beforehand whether a long, silent build is coming.
# The extensions are current when both libraries exist in the build folder and no file under
# src/ and no CMakeLists.txt is newer than either.
announce_build() {
    local dir="${BUILD_DIR:-}" tag library
    if [ -z "$dir" ]; then
        tag="$("$VENV/bin/python" -c 'import sys, sysconfig
v = "%d%d" % sys.version_info[:2]
print(f"cp{v}-cp{v}{sys.abiflags}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))')"
        dir="build/$tag"
    fi
    for library in "$dir"/_trelvanic.*.so "$dir"/_engine.*.so; do
        if [ ! -f "$library" ]; then
            say "compiling the C++ extensions (a minute or two, silent until done)"
            return
        fi
        if [ -n "$(find src CMakeLists.txt -newer "$library" -print -quit)" ]; then
            say "recompiling the C++ extensions after source changes (up to a minute or two," \
                "silent until done)"
            return
        fi
    done
    say "installing the package (the C++ extensions are up to date)"
}

ensure_eigen
ensure_venv "$(find_python)"
say "installing build and runtime dependencies"
"$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" ninja numpy scipy
settings=()
if [ -n "${BUILD_DIR:-}" ]; then settings+=("--config-settings=build-dir=$BUILD_DIR"); fi
target="."
if [ -n "$EXTRAS" ]; then target=".[$EXTRAS]"; fi
announce_build
"$VENV/bin/python" -m pip install -q --no-build-isolation "${settings[@]}" "$target"
