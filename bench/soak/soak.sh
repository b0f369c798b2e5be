#!/usr/bin/env bash
# Soak: the real tavrosrv monitoring DEVICES simulated devices while CLIENTS
# concurrent API clients read and write devices, tags and templates and ask
# for template evaluations, for DURATION seconds.
#
# What it does:
#   1. starts the device simulator (tools/devicesim) with DEVICES devices on
#      SIM_PROCS processes, one loopback address per device, and tavrosrv
#      (temporary home, HTTPS API on a free 127.0.0.1 port, discovery off,
#      --check-interval INTERVAL seconds); loads the devices over the API;
#   2. waits WARMUP seconds, then runs CLIENTS clients (threads of one Python
#      process, each with its own keep-alive HTTPS connection and bearer
#      token) for DURATION seconds. Each client loops over a weighted mix:
#      read one device, its status or tags; list tags, templates, folders or
#      the devices with a tag; change a device's label; put or delete a tag on
#      a device; create, change, read and delete a template of its own;
#      evaluate a template (unsaved and stored). Every answer must be 200,
#      except an evaluation refused because too many run at once (counted
#      apart) and a status read of a device not polled yet;
#   3. every SAMPLE seconds prints tavrosrv's resident memory, its open
#      descriptors, the requests answered and failed so far, the evaluations
#      refused as busy, the status reads of devices not polled yet and the
#      evaluations answered "no matching device" (no device polled yet: this
#      column must stop growing after the warm-up), the server's live heap
#      (jemalloc's count, from /debug/pprof/heap), and how long ago 40
#      random devices were last polled (median and largest: the simulator's
#      uptime in each device's stored status tells when; monitoring keeps
#      pace while these stay near the interval); watches
#      "tavro.db" in the home directory and reports the longest time between
#      two database writes.
# The figures to look at: failed requests (must be 0), the resident memory
# and descriptor curves after warm-up (flat), the longest gap between
# database writes (about 15 s plus the time of a write).
#
# Usage: bench/soak/soak.sh [path/to/tavrosrv [path/to/devicesim]]
#   Environment: DEVICES (default 10000), CLIENTS (200), DURATION (600),
#   WARMUP (60), SAMPLE (30), INTERVAL (60), SIM_PROCS (2), KEEP=1 keeps the
#   work directory. Every load loop ends at its deadline; every process
#   started here is stopped by its process id on exit; all traffic stays on
#   127.0.0.0/8.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
TAVROSRV="${1:-$ROOT/build/src/server/tavrosrv}"
DEVICESIM="${2:-$ROOT/build/tools/devicesim/devicesim}"
DEVICES="${DEVICES:-10000}"
CLIENTS="${CLIENTS:-200}"
DURATION="${DURATION:-600}"
WARMUP="${WARMUP:-60}"
SAMPLE="${SAMPLE:-30}"
INTERVAL="${INTERVAL:-60}"
SIM_PROCS="${SIM_PROCS:-2}"
PASSWORD="soak-admin-password"

[ -x "$TAVROSRV" ] || { echo "tavrosrv not found at $TAVROSRV (ninja -C build tavrosrv)" >&2; exit 1; }
[ -x "$DEVICESIM" ] || { echo "devicesim not found at $DEVICESIM (ninja -C build devicesim)" >&2; exit 1; }
[ "$DURATION" -ge 10 ] && [ "$DURATION" -le 7200 ] || { echo "DURATION must be 10..7200 seconds" >&2; exit 1; }
[ "$CLIENTS" -ge 1 ] && [ "$CLIENTS" -le 1000 ] || { echo "CLIENTS must be 1..1000" >&2; exit 1; }
[ "$SIM_PROCS" -ge 1 ] && [ "$SIM_PROCS" -le 8 ] || { echo "SIM_PROCS must be 1..8" >&2; exit 1; }
[ "$DEVICES" -ge 1 ] && [ "$DEVICES" -le $((SIM_PROCS * 60000)) ] || { echo "DEVICES out of range" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$HERE/../lib.sh"
ulimit -n 131072 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK="$(mktemp -d /tmp/tavro-soak.XXXXXX)"
SIM_PIDS=()
SRV_PID=""
cleanup() {
    stop_tavrosrv
    stop_simulators
    [ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

SIM_START="$(date +%s.%N)"
start_simulators
start_tavrosrv --check-interval "${INTERVAL}s"
echo "devices: $DEVICES on $SIM_PROCS simulator processes; clients: $CLIENTS; duration: $DURATION s after $WARMUP s of warm-up"

INTERVAL="$INTERVAL" python3 "$HERE/load.py" "$SRV_PORT" "$PASSWORD" "$WORK/ids.tsv" "$SRV_PID" "$WORK/home/tavro.db" \
    "$CLIENTS" "$WARMUP" "$DURATION" "$SAMPLE" "$SIM_START"
