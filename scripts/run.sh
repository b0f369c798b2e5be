#!/usr/bin/env bash
# Installs what is needed, builds the server and the tunnel agent, and runs
# the server on its embedded default store: a home directory inside the
# checkout (./var/tavro).
# Extra arguments are passed to the server; options may also come from
# TAVRO_* environment variables.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavrosrv tavro tavrotunnelsrv
home="${TAVRO_HOME:-$PWD/var/tavro}"
args=(--home "$home")
if [ ! -f "$home/tavro.db" ] && [ -z "${TAVRO_INITIAL_ADMIN_PASSWORD:-}" ]; then
  pw="$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 16)"
  args+=(--initial-admin-password "$pw")
  echo "First start: log in as \"admin\" with the password $pw (shown only now)."
fi
# The GUI's address (the port of --listen-address or TAVRO_LISTEN_ADDRESS).
listen="${TAVRO_LISTEN_ADDRESS:-:2525}"
for ((i = 1; i <= $#; i++)); do
  case "${!i}" in
    --listen-address=*) a="${!i}"; listen="${a#*=}" ;;
    --listen-address) j=$((i + 1)); listen="${!j:-$listen}" ;;
  esac
done
scheme=https
case " $* " in *" --listen-insecure "*) scheme=http ;; esac
echo "Open $scheme://localhost:${listen##*:} in a browser (the certificate is the server's own, self-signed)."
exec ./build/src/server/tavrosrv "${args[@]}" "$@"
