#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian 12).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libsqlite3-dev liblog4cxx-dev libgtest-dev libgmock-dev
          libbenchmark-dev libpugixml-dev zlib1g-dev liblz4-dev nlohmann-json3-dev
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y "${missing[@]}"
