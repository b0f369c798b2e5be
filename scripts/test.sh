#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test, then the
# quick sanitized part (scripts/test-sanitized.sh --quick; the whole suite
# under the sanitizers is that script without --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 900)
bash scripts/test-sanitized.sh --quick
