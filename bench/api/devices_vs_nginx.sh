#!/usr/bin/env bash
# Benchmark: GET /api/v1/devices of a running tavrosrv holding 1,000 devices,
# against nginx serving the very same response bytes as a static file.
#
# What it does:
#   1. starts tavrosrv (temporary home, HTTPS on a free 127.0.0.1 port, an
#      initial administrator password, global discovery disabled);
#   2. logs in as "admin" for a bearer token and creates 1,000 devices through
#      PUT /api/v1/devices/{deviceID} (reverse-HTTP devices, so the status
#      poller never opens a network connection);
#   3. fetches GET /api/v1/devices once and writes the body to a file;
#   4. starts nginx in the foreground (own temporary prefix, config and
#      self-signed P-256 certificate, another free loopback port, 2 workers to
#      match tavrosrv's one I/O thread per core) serving that file;
#   5. runs wrk against both over HTTPS keep-alive, with a fixed duration and
#      connection count, and prints both request rates, their ratio and the
#      server's resident memory before loading, after loading and after the run,
#      and the CPU time each server spent per request (user + system, nginx's
#      master and workers together), which does not depend on how much CPU
#      wrk left over on a small machine;
#   6. tags every device and measures GET /api/v1/devices?tags=... as well:
#      the same devices, but no whole answer is kept for a tag list, so every
#      request reads the devices from the database, orders them and joins the
#      encodings kept per device, as for the whole list in a polled fleet,
#      where each poll stores a new record and the kept answer is rebuilt.
#
# Requirements: the `wrk` and `nginx` Debian packages. They are benchmark-only
# tools, so they are NOT in scripts/setup.sh; when missing this script installs
# them with apt-get (needs root). Also needs python3 (standard library only),
# curl and openssl.
#
# Usage: bench/api/devices_vs_nginx.sh [path/to/tavrosrv]
#   Environment: DURATION (seconds per run, default 10), CONNECTIONS (default
#   32), THREADS (wrk threads, default 1), DEVICES (default 1000), PERF_OUT
#   (write a perf profile of the server during its run to this file; PERF_ARGS
#   replaces the default "-g", e.g. "--call-graph dwarf"), REBUILT (0 skips
#   step 6).
# All traffic stays on 127.0.0.1; every process started here is stopped by its
# process id on exit.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
TAVROSRV="${1:-$ROOT/build/src/server/tavrosrv}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-32}"
THREADS="${THREADS:-1}"
DEVICES="${DEVICES:-1000}"
PASSWORD="bench-admin-password"

[ -x "$TAVROSRV" ] || { echo "tavrosrv not found at $TAVROSRV (build it: ninja -C build tavrosrv)" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$HERE/../lib.sh"
install_missing wrk:wrk nginx:nginx
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

WORK="$(mktemp -d /tmp/tavro-apibench.XXXXXX)"
SRV_PID=""
NGX_PID=""
cleanup() {
    [ -n "$NGX_PID" ] && kill "$NGX_PID" 2>/dev/null && wait "$NGX_PID" 2>/dev/null || true
    stop_tavrosrv
    [ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# CPU seconds (user + system) used so far by a process and its children.
cpu_secs() {
    local total=0 p
    for p in "$1" $(pgrep -P "$1" || true); do
        total=$(awk -v t="$total" -v hz="$(getconf CLK_TCK)" '{print t + ($14 + $15) / hz}' "/proc/$p/stat")
    done
    echo "$total"
}

# --- tavrosrv -------------------------------------------------------------
SRV_PORT="$(free_port)"
start_tavrosrv --external-url "https://127.0.0.1:$SRV_PORT"
sleep 0.5
RSS_START="$(rss_kib "$SRV_PID")"

# Login, load the devices over one keep-alive connection, save the list body.
TOKEN="$(python3 - "$SRV_PORT" "$PASSWORD" "$DEVICES" "$WORK/devices.json" <<'EOF'
import hashlib, http.client, json, ssl, sys

port, password, count, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
ALPHA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"

def luhn32(s):
    factor, total = 1, 0
    for ch in s:
        addend = factor * ALPHA.index(ch)
        factor = 1 if factor == 2 else 2
        total += addend // 32 + addend % 32
    return ALPHA[(32 - total % 32) % 32]

def device_id(n):
    import base64
    b32 = base64.b32encode(hashlib.sha256(b"bench-device-%d" % n).digest()).decode().rstrip("=")
    with_check = "".join(b32[i:i + 13] + luhn32(b32[i:i + 13]) for i in range(0, 52, 13))
    return "-".join(with_check[i:i + 7] for i in range(0, 56, 7))

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)

def call(method, path, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    conn.request(method, path, body=data, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.read()

st, body = call("POST", "/api/v1/login", {"userID": "admin", "password": password})
if st != 200:
    sys.exit("login: %d %r" % (st, body))
token = json.loads(body)["token"]
auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
for n in range(count):
    did = device_id(n)
    dev = {"deviceID": did, "apiKey": "key-%04d" % n, "apiPort": 8384,
           "apiReverseHTTP": True, "label": "bench device %04d" % n}
    st, body = call("PUT", "/api/v1/devices/" + did, dev, auth)
    if st != 200:
        sys.exit("put device %s: %d %r" % (did, st, body))
st, body = call("GET", "/api/v1/devices", None, auth)
if st != 200:
    sys.exit("list devices: %d %r" % (st, body))
n = len(json.loads(body))
if n != count:
    sys.exit("list devices: %d devices, want %d" % (n, count))
with open(out, "wb") as f:
    f.write(body)
print(token)
EOF
)"
RSS_LOADED="$(rss_kib "$SRV_PID")"
BODY_BYTES="$(stat -c %s "$WORK/devices.json")"

# --- nginx ----------------------------------------------------------------
NGX_PORT="$(free_port)"
# nginx workers drop root privileges: they must be able to read the document root.
chmod 755 "$WORK"
mkdir -p "$WORK/nginx/www/api/v1" "$WORK/nginx/logs" "$WORK/nginx/tmp"
cp "$WORK/devices.json" "$WORK/nginx/www/api/v1/devices"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=127.0.0.1" -keyout "$WORK/nginx/key.pem" -out "$WORK/nginx/cert.pem" 2>/dev/null
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/tmp/body;
    proxy_temp_path $WORK/nginx/tmp/proxy;
    fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
    scgi_temp_path $WORK/nginx/tmp/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$NGX_PORT ssl;
        ssl_certificate $WORK/nginx/cert.pem;
        ssl_certificate_key $WORK/nginx/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $WORK/nginx/www;
        default_type application/json;
    }
}
EOF
"$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" &
NGX_PID=$!
for _ in $(seq 1 50); do
    curl -ks -o /dev/null "https://127.0.0.1:$NGX_PORT/api/v1/devices" && break
    kill -0 "$NGX_PID" 2>/dev/null || { echo "nginx exited:" >&2; cat "$WORK/nginx/logs/error.log" >&2; exit 1; }
    sleep 0.1
done
curl -ks -o "$WORK/nginx-body" "https://127.0.0.1:$NGX_PORT/api/v1/devices"
cmp -s "$WORK/devices.json" "$WORK/nginx-body" \
    || { echo "nginx does not serve the same bytes" >&2; exit 1; }

# --- measure --------------------------------------------------------------
rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
run_wrk() { # url outfile [header]
    if [ -n "${3:-}" ]; then
        wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H "$3" "$1" >"$2"
    else
        wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1" >"$2"
    fi
    if grep -q 'Non-2xx' "$2"; then echo "non-2xx responses in $2:" >&2; cat "$2" >&2; exit 1; fi
}
echo "devices: $DEVICES, response body: $BODY_BYTES bytes; wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, HTTPS keep-alive"
PERF_PID=""
if [ -n "${PERF_OUT:-}" ]; then
    # Optional CPU profile of the server during its run (perf must be installed).
    perf record -F 999 ${PERF_ARGS:--g} -p "$SRV_PID" -o "$PERF_OUT" -- sleep "$DURATION" >/dev/null 2>&1 &
    PERF_PID=$!
fi
CPU0="$(cpu_secs "$SRV_PID")"
run_wrk "https://127.0.0.1:$SRV_PORT/api/v1/devices" "$WORK/wrk-tavro.txt" "Authorization: Bearer $TOKEN"
SRV_CPU="$(awk -v a="$CPU0" -v b="$(cpu_secs "$SRV_PID")" 'BEGIN {print b - a}')"
[ -n "$PERF_PID" ] && wait "$PERF_PID" || true
RSS_AFTER="$(rss_kib "$SRV_PID")"
CPU0="$(cpu_secs "$NGX_PID")"
run_wrk "https://127.0.0.1:$NGX_PORT/api/v1/devices" "$WORK/wrk-nginx.txt"
NGX_CPU="$(awk -v a="$CPU0" -v b="$(cpu_secs "$NGX_PID")" 'BEGIN {print b - a}')"

RB=""
if [ "${REBUILT:-1}" != 0 ]; then
    python3 - "$SRV_PORT" "$TOKEN" <<'EOF'
import http.client, json, ssl, sys
port, token = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
auth = {"Authorization": "Bearer " + token}
conn.request("GET", "/api/v1/devices", headers=auth)
for d in json.loads(conn.getresponse().read()):
    conn.request("PUT", "/api/v1/devices/%s/tags/bench" % d["deviceID"], headers=auth)
    r = conn.getresponse()
    r.read()
    if r.status != 204:
        sys.exit("tag %s: %d" % (d["deviceID"], r.status))
EOF
    CPU0="$(cpu_secs "$SRV_PID")"
    run_wrk "https://127.0.0.1:$SRV_PORT/api/v1/devices?tags=bench" "$WORK/wrk-rebuilt.txt" "Authorization: Bearer $TOKEN"
    RB_CPU="$(awk -v a="$CPU0" -v b="$(cpu_secs "$SRV_PID")" 'BEGIN {print b - a}')"
    RB="$(rate "$WORK/wrk-rebuilt.txt")"
fi

echo "--- tavrosrv GET /api/v1/devices"; sed -n '/Thread Stats/,$p' "$WORK/wrk-tavro.txt"
echo "--- nginx static file";            sed -n '/Thread Stats/,$p' "$WORK/wrk-nginx.txt"
T="$(rate "$WORK/wrk-tavro.txt")"
N="$(rate "$WORK/wrk-nginx.txt")"
echo "==="
printf 'tavrosrv: %s req/s\nnginx:    %s req/s\nratio tavrosrv/nginx: %s (goal >= 0.5)\n' \
    "$T" "$N" "$(awk -v t="$T" -v n="$N" 'BEGIN {printf "%.3f", t / n}')"
reqs() { awk '/requests in/ {print $1}' "$1"; }
TR="$(reqs "$WORK/wrk-tavro.txt")"
NR="$(reqs "$WORK/wrk-nginx.txt")"
printf 'CPU per request: tavrosrv %s us, nginx %s us (nginx/tavrosrv %s)\n' \
    "$(awk -v c="$SRV_CPU" -v n="$TR" 'BEGIN {printf "%.0f", c * 1e6 / n}')" \
    "$(awk -v c="$NGX_CPU" -v n="$NR" 'BEGIN {printf "%.0f", c * 1e6 / n}')" \
    "$(awk -v a="$SRV_CPU" -v b="$NGX_CPU" -v x="$TR" -v y="$NR" 'BEGIN {printf "%.3f", (b / y) / (a / x)}')"
if [ -n "$RB" ]; then
    printf 'tavrosrv, list rebuilt for every request from kept device encodings (?tags=bench): %s req/s, ratio to nginx %s, CPU per request %s us\n' \
        "$RB" "$(awk -v t="$RB" -v n="$N" 'BEGIN {printf "%.3f", t / n}')" \
        "$(awk -v c="$RB_CPU" -v n="$(reqs "$WORK/wrk-rebuilt.txt")" 'BEGIN {printf "%.0f", c * 1e6 / n}')"
fi
printf 'tavrosrv RSS: %s KiB at start, %s KiB after loading %s devices, %s KiB after the run\n' \
    "$RSS_START" "$RSS_LOADED" "$DEVICES" "$RSS_AFTER"
