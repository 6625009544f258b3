#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing varnel needs.
# Safe to run again: packages already present are skipped, and apt is only
# consulted when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git clang-format
  openssl libssl-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  libcli11-dev
  libfmt-dev
  libcpp-httplib-dev
  libpugixml-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  python3 python3-hl7 python3-cryptography
  ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages and not root; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
