#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: the system packages
# that are missing, the npm packages, then builds the module.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git openssl ca-certificates
  libcurl4-openssl-dev libboost1.81-dev libfmt-dev libssl-dev
  zlib1g-dev libzstd-dev libgtest-dev libgmock-dev clang clang-14 libclang-rt-14-dev
  libgcrypt20-dev librust-blake3-dev
  zstd b3sum tar gzip python3 procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing system packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm's install step builds the module (scripts/build.js) with CMake.
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund
else
  npm install --no-audit --no-fund
fi
