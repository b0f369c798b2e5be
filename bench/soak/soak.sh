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
#      descriptors, the requests answered and failed so far; watches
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
    [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null || true
    for p in "${SIM_PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# --- simulator ------------------------------------------------------------
SIM_PORTS=()
per=$(((DEVICES + SIM_PROCS - 1) / SIM_PROCS))
for ((p = 0; p < SIM_PROCS; p++)); do
    first=$((p * per))
    n=$((DEVICES - first < per ? DEVICES - first : per))
    port="$(free_port)"
    "$DEVICESIM" --listen "127.0.0.1:$port" --devices "$n" --first-index "$first" \
        --address-per-device "127.$((64 + p)).0.1" --ids-file "$WORK/ids-$p.tsv" >"$WORK/sim-$p.log" 2>&1 &
    SIM_PIDS+=($!)
    SIM_PORTS+=("$port")
done
for ((p = 0; p < SIM_PROCS; p++)); do
    for _ in $(seq 1 300); do
        [ -s "$WORK/ids-$p.tsv" ] && break
        kill -0 "${SIM_PIDS[$p]}" 2>/dev/null || { echo "devicesim exited:" >&2; cat "$WORK/sim-$p.log" >&2; exit 1; }
        sleep 0.1
    done
    [ -s "$WORK/ids-$p.tsv" ] || { echo "devicesim $p did not start" >&2; exit 1; }
done
for ((p = 0; p < SIM_PROCS; p++)); do
    awk -v port="${SIM_PORTS[$p]}" '{print $0 "\t" port}' "$WORK/ids-$p.tsv"
done >"$WORK/ids.tsv"

# --- tavrosrv -------------------------------------------------------------
SRV_PORT="$(free_port)"
mkdir -p "$WORK/home"
"$TAVROSRV" --home "$WORK/home" --listen-address "127.0.0.1:$SRV_PORT" \
    --initial-admin-password "$PASSWORD" --disable-v4-disco --disable-v6-disco \
    --check-interval "${INTERVAL}s" >"$WORK/tavrosrv.log" 2>&1 &
SRV_PID=$!
for _ in $(seq 1 300); do
    curl -ks -o /dev/null "https://127.0.0.1:$SRV_PORT/" && break
    kill -0 "$SRV_PID" 2>/dev/null || { echo "tavrosrv exited:" >&2; cat "$WORK/tavrosrv.log" >&2; exit 1; }
    sleep 0.1
done
echo "devices: $DEVICES on $SIM_PROCS simulator processes; clients: $CLIENTS; duration: $DURATION s after $WARMUP s of warm-up"

python3 "$HERE/load.py" "$SRV_PORT" "$PASSWORD" "$WORK/ids.tsv" "$SRV_PID" "$WORK/home/tavro.db" \
    "$CLIENTS" "$WARMUP" "$DURATION" "$SAMPLE"
