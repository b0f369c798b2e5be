#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, seeds their corpora from the
# test fixtures and runs each target for SECONDS (default 600) at the lowest
# CPU priority. Corpora grow in build-fuzz/corpus/<target>/; inputs that
# crash, leak, hang or make a sanitizer report land in
# build-fuzz/findings/<target>/, and a line per target (executions, findings)
# is appended to build-fuzz/fuzz-summary.txt.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    TARGET: json hjson backup dbfile session
#                                            device template starlark zip http api
#                                            cliconfig smtp tunnel
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
shift || true
all=(json hjson backup dbfile session device template starlark zip http api cliconfig smtp tunnel)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

CLANG=${CLANG:-clang++-19}
if ! command -v "$CLANG" >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev
fi

out=$root/build-fuzz
# libFuzzer's driver (Debian's libclang-rt-19-dev) sorts the corpus with
# std::stable_sort, whose temporary buffer it takes with operator new(nothrow)
# and gives back with free(): AddressSanitizer reports that as an
# alloc-dealloc mismatch in the driver before any input runs once the corpus
# passes a few hundred files. That check is off; every other one stays.
export ASAN_OPTIONS=${ASAN_OPTIONS:-alloc_dealloc_mismatch=0}
# Reports name functions and lines when a symbolizer is installed.
for s in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/lib/llvm-14/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; fi
done
nice -n 19 cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CLANG" \
  -DTAVRO_FUZZ=ON -DTAVRO_GUI=OFF >/dev/null
nice -n 19 cmake --build "$out" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

python3 fuzz/seed.py "$root" "$out/seeds"
for t in "${targets[@]}"; do
  corpus=$out/corpus/$t
  findings=$out/findings/$t
  mkdir -p "$corpus" "$findings"
  log=$out/fuzz-$t.log
  echo "fuzz_$t: ${seconds}s"
  # Inputs are at most 64 KiB and scripts and templates run within 64 MiB:
  # one allocation of more than 128 MiB is a finding (an input that makes
  # the code reserve what a peer merely announced), as is a run over 30 s.
  set +e
  nice -n 19 "$out/fuzz/fuzz_$t" "$corpus" "$out/seeds/$t" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -malloc_limit_mb=128 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  nfind=$(find "$findings" -type f | wc -l)
  line="$(date -u +%FT%TZ) fuzz_$t seconds=$seconds executions=${execs:-?} exit=$rc findings=$nfind"
  echo "$line" | tee -a "$out/fuzz-summary.txt"
  [ $rc -eq 0 ] || tail -40 "$log"
done
