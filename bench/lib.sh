# Shell helpers shared by the benchmark scripts (sourced, not run).

# Installs the Debian packages named, each given as "command:package", whose
# command is missing. Benchmark-only tools are not in scripts/setup.sh.
install_missing() {
    local need=() pair
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null || [ -x "/usr/sbin/${pair%%:*}" ] || need+=("${pair#*:}")
    done
    if [ ${#need[@]} -gt 0 ]; then
        echo "installing ${need[*]} with apt-get" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
    fi
}

# A free TCP port on 127.0.0.1.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Resident memory of a process, in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Starts tavrosrv ($TAVROSRV) with the home $WORK/home on 127.0.0.1 and port
# SRV_PORT (a free one when unset) over HTTPS, discovery off, the
# administrator's password $PASSWORD and the options given; its output in
# $WORK/tavrosrv.log. Returns once it answers (at most 30 s). Sets SRV_PORT
# and SRV_PID (stop_tavrosrv stops it).
start_tavrosrv() {
    SRV_PORT="${SRV_PORT:-$(free_port)}"
    mkdir -p "$WORK/home"
    "$TAVROSRV" --home "$WORK/home" --listen-address "127.0.0.1:$SRV_PORT" \
        --initial-admin-password "$PASSWORD" --disable-v4-disco --disable-v6-disco "$@" \
        >"$WORK/tavrosrv.log" 2>&1 &
    SRV_PID=$!
    local _
    for _ in $(seq 1 300); do
        curl -ks -o /dev/null "https://127.0.0.1:$SRV_PORT/" && return 0
        kill -0 "$SRV_PID" 2>/dev/null || { echo "tavrosrv exited:" >&2; cat "$WORK/tavrosrv.log" >&2; exit 1; }
        sleep 0.1
    done
    echo "tavrosrv did not answer" >&2
    exit 1
}
stop_tavrosrv() {
    [ -n "${SRV_PID:-}" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null || true
}

# Starts SIM_PROCS device simulators ($DEVICESIM) serving DEVICES devices
# between them, every device on a loopback address of its own (127.64.0.1,
# ... for the first process, 127.65.0.1, ... for the second), with the
# simulator options given; their output in $WORK/sim-N.log. Returns once
# every simulator has written its device list (at most 30 s), and writes
# them all to $WORK/ids.tsv: API key, device ID, name, address, port. Sets
# SIM_PIDS and SIM_PORTS (stop_simulators stops them).
start_simulators() {
    SIM_PIDS=()
    SIM_PORTS=()
    local per=$(((DEVICES + SIM_PROCS - 1) / SIM_PROCS)) p first n port _
    for ((p = 0; p < SIM_PROCS; p++)); do
        first=$((p * per))
        n=$((DEVICES - first < per ? DEVICES - first : per))
        port="$(free_port)"
        "$DEVICESIM" --listen "127.0.0.1:$port" --devices "$n" --first-index "$first" \
            --address-per-device "127.$((64 + p)).0.1" --ids-file "$WORK/ids-$p.tsv" "$@" >"$WORK/sim-$p.log" 2>&1 &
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
}
stop_simulators() {
    local p
    for p in "${SIM_PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
}
