#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The tests need no optimisation or debug info: -O1 without -g builds in about
# half the time. Benchmarks are measured from the default build (scripts/build.sh).
bash scripts/build.sh build-test -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1"
cd build-test
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
ctest -j"$(nproc)" --output-on-failure --timeout 600
