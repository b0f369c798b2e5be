#!/usr/bin/env bash
# Installs what is needed, builds the server and runs it on its embedded
# default store: a home directory inside the checkout (./var/tavro).
# Extra arguments are passed to the server; options may also come from
# TAVRO_* environment variables.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavrosrv tavro
home="${TAVRO_HOME:-$PWD/var/tavro}"
args=(--home "$home")
if [ ! -f "$home/tavro.db" ] && [ -z "${TAVRO_INITIAL_ADMIN_PASSWORD:-}" ]; then
  pw="$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 16)"
  args+=(--initial-admin-password "$pw")
  echo "First start: log in as \"admin\" with the password $pw (shown only now)."
fi
exec ./build/src/server/tavrosrv "${args[@]}" "$@"
