#!/bin/bash
# How long a wrong password takes for a user that exists and for a user ID
# that does not: the two should not differ by the bcrypt comparison (the
# unknown user's password is compared with a dummy hash of the same cost),
# or user IDs could be told apart by timing.
#
#   TAVROSRV=build/src/server/tavrosrv bench/userload/login_timing.sh [N]
#
# N wrong-password log-ins for each kind (default 20), each for a user of its
# own and from a loopback address of its own, so that no try is throttled.
# Prints the median time of each kind and their ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
N="${1:-20}"
TAVROSRV="${TAVROSRV:-build/src/server/tavrosrv}"
PASSWORD="bench-admin-password"
WORK="$(mktemp -d /tmp/tavro-login-timing.XXXXXX)"
trap 'stop_tavrosrv; rm -rf "$WORK"' EXIT
start_tavrosrv
BASE="https://127.0.0.1:$SRV_PORT"

token=$(curl -ks -X POST "$BASE/api/v1/login" -d "{\"userID\":\"admin\",\"password\":\"$PASSWORD\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
for i in $(seq 1 "$N"); do
    curl -ks -o /dev/null -X PUT -H "Authorization: Bearer $token" "$BASE/api/v1/users/known$i" \
        -d '{"password":"a-real-password-1"}'
done

# Seconds of one wrong-password log-in of user $1 from address $2.
attempt() {
    curl -ks -o /dev/null -w '%{time_total}\n' --interface "$2" -X POST "$BASE/api/v1/login" \
        -d "{\"userID\":\"$1\",\"password\":\"wrong-password\"}"
}
attempt nobody0 127.0.4.250 >/dev/null  # the dummy hash is made at the first use
for i in $(seq 1 "$N"); do
    attempt "known$i" "127.0.4.$i" >>"$WORK/known"
    attempt "unknown$i" "127.0.5.$i" >>"$WORK/unknown"
done
python3 - "$WORK/known" "$WORK/unknown" <<'PY'
import statistics, sys
known = statistics.median(float(x) for x in open(sys.argv[1]))
unknown = statistics.median(float(x) for x in open(sys.argv[2]))
print(f"wrong password, existing user:  {known * 1000:7.1f} ms (median)")
print(f"wrong password, unknown user:   {unknown * 1000:7.1f} ms (median)")
print(f"unknown / existing:             {unknown / known:7.2f}")
PY
