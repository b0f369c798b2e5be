#!/usr/bin/env bash
# The long form of the crash test: the real tavrosrv under a load of device
# writes, killed with SIGKILL at ROUNDS random moments (in turn: while the
# database file is written, anywhere in a write period, just after the
# rename) and stopped with SIGTERM every fourth round. Each round lasts until
# two periodic writes have completed and then some (35 to 50 s). The suite
# runs four rounds; this runs ROUNDS (default 24, about 20 minutes).
#
#   scripts/test-crash.sh [ROUNDS]        (builds build/ first)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-24}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target api_crash_test tavrosrv
cd build/tests/api
TAVRO_CRASH_ROUNDS=$rounds ./api_crash_test --gtest_filter='CrashSafety.*'
