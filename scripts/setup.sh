#!/usr/bin/env bash
# Installs the build and test dependencies on a Debian bookworm machine, plus
# any further packages named as arguments (the benchmarks' reference libraries).
# Idempotent: packages already present are skipped, so a warm machine pays
# only for one dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libfmt-dev libyaml-cpp-dev libssl-dev libcrypt-dev zlib1g-dev libre2-dev libleveldb-dev
  libcurl4-openssl-dev microsocks
  libgtest-dev libgmock-dev libbenchmark-dev
  libhiredis-dev redis-server etcd-server openssl
  python3 python3-websockets
  libpq-dev postgresql-15 libmariadb-dev mariadb-server
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
