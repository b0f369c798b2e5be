#!/usr/bin/env bash
# The memory that the largest answer of each kind of peer costs tavrosrv and
# tavro (see README.md). Usage: bench/peerbounds/run.sh [BUILD_DIR] [SCENARIO...]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../../build}"
shift || true
WORK="$(mktemp -d /tmp/tavro-peerbounds.XXXXXX)"
trap '[ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"' EXIT
python3 "$HERE/peerbounds.py" "$BUILD/src/server/tavrosrv" "$BUILD/src/cli/tavro" "$WORK" "$@"
