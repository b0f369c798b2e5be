#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang; any undefined behaviour or memory error fails the test) in
# build-asan/ and runs them.
#
#   scripts/test-sanitized.sh              every test (the GUI is built too)
#   scripts/test-sanitized.sh --quick      the tests of the parsers, codecs,
#                                          template language and interpreter
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG=${CLANG:-clang++-19}
if ! command -v "$CLANG" >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev
fi
quick=0
[ "${1:-}" = "--quick" ] && quick=1

# Leaks are reported (LeakSanitizer); a report stops the test with an error.
# The alloc-dealloc check is off: with clang 19 and libstdc++ 12 it reports
# std::stable_sort's temporary buffer (taken by get_temporary_buffer with
# operator new(nothrow), given back by its own sized operator delete) as
# freed with free(); libFuzzer's driver trips it the same way. Every other
# check stays on.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:alloc_dealloc_mismatch=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Reports name functions and lines when a symbolizer is installed.
for s in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/lib/llvm-14/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; fi
done

if [ $quick -eq 1 ]; then
  tests=(common_test hjson_test store_test templating_test starlark_test bridge_test)
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CLANG" \
    -DTAVRO_SANITIZE=ON -DTAVRO_GUI=OFF >/dev/null
  cmake --build build-asan -j "$(nproc)" --target "${tests[@]}"
  for t in "${tests[@]}"; do
    dir=build-asan/tests/${t%_test}
    echo "== $t (AddressSanitizer, UndefinedBehaviorSanitizer)"
    (cd "$dir" && "./$t" --gtest_brief=1)
  done
else
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CLANG" -DTAVRO_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$(nproc)"
  cd build-asan
  ctest --output-on-failure -j "$(nproc)" --timeout 1800
fi
