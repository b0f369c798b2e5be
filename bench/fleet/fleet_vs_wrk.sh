#!/usr/bin/env bash
# Benchmark: the real tavrosrv monitoring a fleet of simulated devices, and the
# cost of its device requests beside a bare keep-alive HTTPS client (wrk).
#
# What it does:
#   1. starts the device simulator (tools/devicesim) serving DEVICES devices,
#      split over SIM_PROCS processes; every device listens on a loopback
#      address of its own (127.64.0.1, 127.64.0.2, ... for the first process,
#      127.65.0.1, ... for the second), so that connection pooling sees one
#      host per device as in a real fleet;
#   2. starts tavrosrv (temporary home, HTTPS API on a free 127.0.0.1 port,
#      global discovery disabled, --check-interval INTERVAL seconds) and loads
#      the devices through PUT /api/v1/devices/{deviceID} with a bearer token;
#   3. waits until the event long-polls are open and then one more interval
#      (a device's first status poll waits a random delay below the interval),
#      then measures INTERVALS intervals: tavrosrv's resident memory and CPU
#      (utime + stime from /proc/PID/stat) and, from the simulator's counters,
#      the status polls completed, the distinct devices polled, the event
#      long-polls held open and the device requests answered;
#   4. runs wrk over HTTPS keep-alive against the simulator with a Lua script
#      rotating the same API keys over the four paths a status poll reads, and
#      takes wrk's own CPU time (the `times` of the subshell that ran it);
#   5. runs the bare client (fleet_barepoll) over devices of the first
#      simulator: the status poller's exchanges (new connection, resumed
#      handshake, four reads, same decoders) and nothing else;
#   6. prints tavrosrv's CPU per device request beside wrk's, its CPU per
#      status poll beside the bare client's (over the whole run and by
#      interval: the first intervals carry the start-up's full handshakes
#      and configuration posts, a later one the steady state), and the goals.
#
# Reading the figures: "status polls" counts GET /rest/system/config answers
# (the last read of a poll) in the interval, "devices polled" the distinct
# devices among them. A poller waits one interval after its previous poll has
# ended, so its period is the interval plus the poll's duration and a device
# can now and then slip out of a fixed window; slow polls show up as fewer
# devices polled. "event polls" is the number of /rest/events requests the
# simulators hold open at the end of the interval. "TLS hs (resumed)" counts
# the handshakes the simulators completed and how many resumed a session.
# "config posts" counts the configurations posted to the devices: a device
# whose configuration, record, tags and templates did not change is not
# posted again, so after the first pass this stays near 0. (A configuration
# read back after a post is not counted as a status poll.)
# tavrosrv's CPU per device request is its whole CPU time over the measured
# intervals (database writes, API, timers included) divided by the device
# requests the simulators answered in them.
#
# Requirements: `wrk` (benchmark-only, NOT in scripts/setup.sh; installed here
# with apt-get when missing, needs root), python3 (standard library), curl.
# Root (or a high enough hard limit) is needed to raise the open-file limit.
#
# Usage: bench/fleet/fleet_vs_wrk.sh [path/to/tavrosrv [path/to/devicesim]]
#   Environment: DEVICES (default 10000), INTERVAL (seconds, default 60),
#   INTERVALS (default 3), SIM_PROCS (default 2), WRK_SECONDS (default 15),
#   WRK_CONNECTIONS (default 16), TAGS (default 5), TEMPLATES (per tag,
#   0..5, default 5), BARE_POLLS (the bare client's polls, default 3000),
#   BAREPOLL (path of fleet_barepoll), KEEP=1 keeps the work directory.
# All traffic stays on 127.0.0.0/8; every process started here is stopped by
# its process id on exit; every wait is bounded.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
TAVROSRV="${1:-$ROOT/build/src/server/tavrosrv}"
DEVICESIM="${2:-$ROOT/build/tools/devicesim/devicesim}"
DEVICES="${DEVICES:-10000}"
INTERVAL="${INTERVAL:-60}"
INTERVALS="${INTERVALS:-3}"
SIM_PROCS="${SIM_PROCS:-2}"
WRK_SECONDS="${WRK_SECONDS:-15}"
WRK_CONNECTIONS="${WRK_CONNECTIONS:-16}"
TAGS="${TAGS:-5}"
TEMPLATES="${TEMPLATES:-5}"
BARE_POLLS="${BARE_POLLS:-3000}"
BAREPOLL="${BAREPOLL:-$(dirname "$TAVROSRV")/../../bench/fleet/fleet_barepoll}"
PASSWORD="bench-admin-password"

[ -x "$TAVROSRV" ] || { echo "tavrosrv not found at $TAVROSRV (ninja -C build tavrosrv)" >&2; exit 1; }
[ -x "$BAREPOLL" ] || { echo "fleet_barepoll not found at $BAREPOLL (ninja -C build fleet_barepoll)" >&2; exit 1; }
[ "$TAGS" -ge 0 ] && [ "$TAGS" -le 100 ] && [ "$TEMPLATES" -ge 0 ] && [ "$TEMPLATES" -le 5 ] || { echo "TAGS must be 0..100, TEMPLATES 0..5" >&2; exit 1; }
[ "$BARE_POLLS" -ge 100 ] && [ "$BARE_POLLS" -le 100000 ] || { echo "BARE_POLLS must be 100..100000" >&2; exit 1; }
[ -x "$DEVICESIM" ] || { echo "devicesim not found at $DEVICESIM (ninja -C build devicesim)" >&2; exit 1; }
[ "$INTERVALS" -ge 1 ] && [ "$INTERVALS" -le 20 ] || { echo "INTERVALS must be 1..20" >&2; exit 1; }
[ "$INTERVAL" -ge 5 ] && [ "$INTERVAL" -le 600 ] || { echo "INTERVAL must be 5..600 seconds" >&2; exit 1; }
[ "$SIM_PROCS" -ge 1 ] && [ "$SIM_PROCS" -le 8 ] || { echo "SIM_PROCS must be 1..8" >&2; exit 1; }
[ "$DEVICES" -ge 1 ] && [ "$DEVICES" -le $((SIM_PROCS * 60000)) ] || { echo "DEVICES out of range" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$HERE/../lib.sh"
install_missing wrk:wrk

# Each device holds an event connection open at both ends, and each
# simulated device has a listener of its own. (Without root the hard limit
# applies; tavrosrv needs about one descriptor per device plus the status
# connections in use.)
ulimit -n 131072 2>/dev/null || ulimit -n "$(ulimit -Hn)"
echo "open file limit: $(ulimit -n)"

WORK="$(mktemp -d /tmp/tavro-fleetbench.XXXXXX)"
SIM_PIDS=()
SRV_PID=""
cleanup() {
    stop_tavrosrv
    stop_simulators
    [ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICKS="$(getconf CLK_TCK)"
now() { date +%s.%N; }

# --- simulator ------------------------------------------------------------
# No generated events: the long-polls stay open until their time-out, as
# with idle devices.
start_simulators --event-interval-ms 0 --event-timeout-ms 60000
awk -v port="${SIM_PORTS[0]}" '{print $0 "\t" port}' "$WORK/ids-0.tsv" >"$WORK/ids-0-port.tsv"

# Sums the counters of all simulator processes: requests held conns polls
# devicesPolled handshakes resumed configPosts; with "mark" starts a new period.
sim_stats() {
    python3 - "$1" "${SIM_PORTS[@]}" <<'EOF'
import json, ssl, sys, urllib.request
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
q = "?mark=1" if sys.argv[1] == "mark" else ""
tot = [0] * 8
for port in sys.argv[2:]:
    with urllib.request.urlopen("https://127.0.0.1:%s/sim/stats%s" % (port, q), context=ctx, timeout=10) as r:
        s = json.load(r)
    for i, k in enumerate(("requests", "heldEventPolls", "openConnections", "statusPolls", "devicesPolled", "handshakes", "resumed", "configPosts")):
        tot[i] += s[k]
print(*tot)
EOF
}

# --- tavrosrv -------------------------------------------------------------
SRV_PORT="$(free_port)"
start_tavrosrv --external-url "https://127.0.0.1:$SRV_PORT" --check-interval "${INTERVAL}s"
RSS_START="$(rss_kib "$SRV_PID")"

T_LOAD0="$(now)"
python3 - "$SRV_PORT" "$PASSWORD" "$WORK/ids.tsv" "$TAGS" "$TEMPLATES" "$WORK/token" <<'EOF'
import http.client, json, ssl, sys
port, password, ids = int(sys.argv[1]), sys.argv[2], sys.argv[3]
tags, templates = int(sys.argv[4]), int(sys.argv[5])
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
def call(method, path, body=None, headers=None):
    conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=headers or {})
    r = conn.getresponse()
    return r.status, r.read()
st, body = call("POST", "/api/v1/login", {"userID": "admin", "password": password})
if st != 200:
    sys.exit("login: %d %r" % (st, body))
auth = {"Authorization": "Bearer " + json.loads(body)["token"], "Content-Type": "application/json"}
with open(sys.argv[6], "w") as f:
    f.write(json.loads(body)["token"])
n = 0
for line in open(ids):
    key, did, name, addr, apiport = line.rstrip("\n").split("\t")
    dev = {"deviceID": did, "apiKey": key, "apiAddress": addr, "apiPort": int(apiport), "label": name}
    st, body = call("PUT", "/api/v1/devices/" + did, dev, auth)
    if st != 200:
        sys.exit("put device %s: %d %r" % (did, st, body))
    if tags > 0:
        st, body = call("PUT", "/api/v1/devices/%s/tags/tag%d" % (did, n % tags), None, auth)
        if st not in (200, 204):
            sys.exit("tag device %s: %d %r" % (did, st, body))
    n += 1
# Five templates per tag, "set" and "python" mixed.
per_tag = [
    ("set", "options.maxSendKbps", '{{ len (index .Current "folders") }}', 10),
    ("set", "gui.theme", '"dark"', 20),
    ("set", "options.listenAddresses", '{{ json (strings "tcp://0.0.0.0:22000" "quic://0.0.0.0:22000") }}', 30),
    ("python", "", "def label(folders):\n    for f in folders:\n        f['label'] = 'Managed ' + f['id']\n"
                   "label(cfg['folders'])\n", 40),
    ("python", "", "cfg['options']['relaysEnabled'] = pick_one([True, False])\n", 50),
]
for t in range(tags):
    for k, (op, key, tpl, prio) in enumerate(per_tag[:templates]):
        st, body = call("POST", "/api/v1/templates", {"label": "t%d-%d" % (t, k), "op": op, "key": key,
                                                       "template": tpl, "priority": prio}, auth)
        if st != 200:
            sys.exit("post template: %d %r" % (st, body))
        tid = json.loads(body)["id"]
        st, body = call("PUT", "/api/v1/templates/%d/tags/tag%d" % (tid, t), None, auth)
        if st not in (200, 204):
            sys.exit("tag template: %d %r" % (st, body))
print("loaded %d devices, %d tags, %d templates per tag" % (n, tags, min(templates, len(per_tag))), file=sys.stderr)
EOF
T_LOAD1="$(now)"
RSS_LOADED="$(rss_kib "$SRV_PID")"
echo "devices: $DEVICES on $SIM_PROCS simulator processes (one loopback address per device); loaded in $(awk -v a="$T_LOAD0" -v b="$T_LOAD1" 'BEGIN {printf "%.1f", b - a}') s"

# The allocator's bytes in use (all arenas, mmapped blocks included), from
# the server's allocator statistics: the live heap beside the resident set.
heap_kib() {
    curl -ks --max-time 10 -H "Authorization: Bearer $(cat "$WORK/token")" "https://127.0.0.1:$SRV_PORT/debug/pprof/heap" |
        awk '/^hblkhd:/ {m = $2} /^uordblks/ {u = $NF} /^jemalloc allocated:/ {j = $NF}
             END {printf "%d", (j != "" ? j : u + m) / 1024}'
}

# --- warm-up --------------------------------------------------------------
# The controller starts the pollers at its next 15 s tick; the event pollers
# open their long-polls at once.
for _ in $(seq 1 120); do
    read -r _ held _ _ _ _ _ _ < <(sim_stats peek)
    [ "$held" -ge "$DEVICES" ] && break
    sleep 1
done
echo "event long-polls open: $held after $(awk -v a="$T_LOAD1" -v b="$(now)" 'BEGIN {printf "%.0f", b - a}') s; warming up one interval (${INTERVAL} s)"
sleep "$INTERVAL"

# --- intervals ------------------------------------------------------------
read -r REQ0 _ _ _ _ HS0 RES0 _ < <(sim_stats mark)
POLLS_ALL=0
POSTS_ALL=0
CPU0="$(cpu_ticks "$SRV_PID")"
SIMCPU0=0
for p in "${SIM_PIDS[@]}"; do SIMCPU0=$((SIMCPU0 + $(cpu_ticks "$p"))); done
T0="$(now)"
CPU_FIRST="$CPU0"
REQ_FIRST="$REQ0"
T_FIRST="$T0"
RSS_MAX=0
PER_POLL=()
printf '%-9s %9s %9s %9s %13s %15s %13s %12s %12s %16s %14s\n' interval "RSS MiB" "heap MiB" "CPU/core" "status polls" "devices polled" "config posts" "event polls" "device reqs" "TLS hs (resumed)" "simulator CPU"
for ((i = 1; i <= INTERVALS; i++)); do
    target="$(awk -v t="$T_FIRST" -v i="$i" -v n="$INTERVAL" 'BEGIN {printf "%.3f", t + i * n}')"
    sleep "$(awk -v t="$target" -v n="$(now)" 'BEGIN {d = t - n; if (d < 0) d = 0; printf "%.3f", d}')"
    read -r REQ1 HELD _ POLLS POLLED HS1 RES1 POSTS < <(sim_stats mark)
    POLLS_ALL=$((POLLS_ALL + POLLS))
    POSTS_ALL=$((POSTS_ALL + POSTS))
    CPU1="$(cpu_ticks "$SRV_PID")"
    SIMCPU1=0
    for p in "${SIM_PIDS[@]}"; do SIMCPU1=$((SIMCPU1 + $(cpu_ticks "$p"))); done
    T1="$(now)"
    RSS="$(rss_kib "$SRV_PID")"
    HEAP="$(heap_kib)"
    [ "$RSS" -gt "$RSS_MAX" ] && RSS_MAX="$RSS"
    awk -v i="$i" -v rss="$RSS" -v heap="$HEAP" -v c0="$CPU0" -v c1="$CPU1" -v t0="$T0" -v t1="$T1" -v hz="$TICKS" \
        -v polls="$POLLS" -v polled="$POLLED" -v posts="$POSTS" -v held="$HELD" -v reqs="$((REQ1 - REQ0))" \
        -v s0="$SIMCPU0" -v s1="$SIMCPU1" -v procs="$SIM_PROCS" -v hs="$((HS1 - HS0))" -v res="$((RES1 - RES0))" 'BEGIN {
        w = t1 - t0
        printf "%-9d %9.1f %9.1f %9.3f %13d %15d %13d %12d %12d %7d (%6d) %9.3f x%d\n", i, rss / 1024, heap / 1024, (c1 - c0) / hz / w, polls, polled, posts, held, reqs, hs, res, (s1 - s0) / hz / w, procs
    }'
    PER_POLL+=("$(awk -v c0="$CPU0" -v c1="$CPU1" -v hz="$TICKS" -v polls="$POLLS" 'BEGIN {printf "%.0f", polls ? (c1 - c0) / hz / polls * 1e6 : 0}')")
    CPU0="$CPU1"; SIMCPU0="$SIMCPU1"; REQ0="$REQ1"; T0="$T1"; HS0="$HS1"; RES0="$RES1"
done
CPU_SECONDS="$(awk -v a="$CPU_FIRST" -v b="$CPU0" -v hz="$TICKS" 'BEGIN {printf "%.3f", (b - a) / hz}')"
WALL="$(awk -v a="$T_FIRST" -v b="$T0" 'BEGIN {printf "%.3f", b - a}')"
DEVICE_REQS=$((REQ0 - REQ_FIRST))
OPEN_CONNS="$(curl -ks --max-time 10 "https://127.0.0.1:$SRV_PORT/metrics" | awk '/^tavro_client_open_connections / {print $2}' || true)"
grep -c 'New error' "$WORK/tavrosrv.log" >"$WORK/errors" || true

# --- bare client ----------------------------------------------------------
# wrk rotates the first process's API keys over the four paths of a poll.
cut -f1 "$WORK/ids-0.tsv" >"$WORK/keys.txt"
cat >"$WORK/poll.lua" <<LUA
local keys = {}
for k in io.lines("$WORK/keys.txt") do keys[#keys + 1] = k end
local paths = {"/rest/system/status", "/rest/system/connections", "/rest/system/version", "/rest/system/config"}
local n = 0
request = function()
    local key = keys[(math.floor(n / 4) % #keys) + 1]
    local path = paths[(n % 4) + 1]
    n = n + 1
    return wrk.format("GET", path, {["X-API-Key"] = key})
end
LUA
( wrk -t1 -c"$WRK_CONNECTIONS" -d"${WRK_SECONDS}s" -s "$WORK/poll.lua" "https://127.0.0.1:${SIM_PORTS[0]}" >"$WORK/wrk.txt"; times >"$WORK/wrk-times.txt" )
if grep -q 'Non-2xx' "$WORK/wrk.txt"; then echo "wrk got non-2xx answers:" >&2; cat "$WORK/wrk.txt" >&2; exit 1; fi
WRK_REQS="$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")"
# Second line of `times`: user and system time of the children (wrk).
WRK_CPU="$(sed -n 2p "$WORK/wrk-times.txt" | awk '{
    split($1, u, "m"); split($2, s, "m"); sub("s", "", u[2]); sub("s", "", s[2]);
    printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')"

# The bare client polls devices of the first simulator process the way the
# status poller does (new connection, resumed handshake, four reads, same
# decoders) and reports its CPU per poll.
BARE="$("$BAREPOLL" "$WORK/ids-0-port.tsv" "$BARE_POLLS")" || { echo "fleet_barepoll failed: $BARE" >&2; exit 1; }
BARE_US="$(awk '{print $4}' <<<"$BARE")"
echo "bare client: $BARE"

# --- summary --------------------------------------------------------------
echo "==="
awk -v rss="$RSS_MAX" -v cpu="$CPU_SECONDS" -v wall="$WALL" -v reqs="$DEVICE_REQS" -v held="$HELD" \
    -v conns="${OPEN_CONNS:-?}" -v wcpu="$WRK_CPU" -v wreqs="$WRK_REQS" -v n="$DEVICES" -v start="$RSS_START" \
    -v loaded="$RSS_LOADED" -v errs="$(cat "$WORK/errors")" -v polls="$POLLS_ALL" -v posts="$POSTS_ALL" \
    -v bare_poll="$BARE_US" -v intervals="$INTERVALS" -v per_poll="${PER_POLL[*]}" 'BEGIN {
    ours = cpu / reqs * 1e6; bare = wcpu / wreqs * 1e6
    printf "tavrosrv RSS: %.1f MiB (goal <= 256 MiB); %.1f MiB at start, %.1f MiB after loading\n", rss / 1024, start / 1024, loaded / 1024
    printf "tavrosrv CPU: %.1f%% of one core over %.0f s (goal <= 25%%)\n", cpu / wall * 100, wall
    printf "event long-polls held open at the end: %d (tavro_client_open_connections %s); devices with a logged error: %s\n", held, conns, errs
    printf "CPU per device request: tavrosrv %.1f us (%d requests), wrk %.1f us (%d requests); ratio %.2f\n", ours, reqs, bare, wreqs, ours / bare
    perpoll = cpu / polls * 1e6
    printf "CPU per status poll (all of tavrosrv'"'"'s CPU over the status polls): tavrosrv %.0f us (%d polls), bare client %.0f us; ratio %.2f (goal <= 1.5)\n", perpoll, polls, bare_poll, perpoll / bare_poll
    k = split(per_poll, pp, " ")
    line = ""; ratios = ""
    for (j = 1; j <= k; j++) {
        line = line (j > 1 ? " / " : "") pp[j]
        ratios = ratios (j > 1 ? " / " : "") sprintf("%.2f", pp[j] / bare_poll)
    }
    printf "the same by interval: %s us; ratio %s\n", line, ratios
    printf "configuration posts per interval: %.0f\n", posts / intervals
}'
