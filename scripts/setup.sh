#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  g++-12
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgmp-dev
  libboost-context1.81-dev libboost-coroutine1.81-dev
  libssl-dev zlib1g-dev libzip-dev libcrypt-dev libfmt-dev libjemalloc-dev
  libcurl4-openssl-dev libldap2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  protobuf-compiler libprotobuf-dev
  prometheus
  syncthing syncthing-discosrv
  python3 curl
  slapd
  iproute2 openssl ca-certificates
  man-db
  chromium poppler-utils
)

# Node.js and npm build the GUI. Machines of this project come with Node 20;
# elsewhere Debian's own packages are installed.
if ! command -v node >/dev/null 2>&1; then
  PKGS+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
  PKGS+=(npm)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
