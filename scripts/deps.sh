#!/usr/bin/env bash
# Installs the dependencies that are missing (Debian 12):
#   scripts/deps.sh        what building, testing, fuzzing and packaging need (scripts/test)
#   scripts/deps.sh run    only what building cvnhost and the plug-in needs (scripts/run)
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libsqlite3-dev liblog4cxx-dev libpugixml-dev zlib1g-dev liblz4-dev
          nlohmann-json3-dev libmosquitto-dev)
if [ "${1:-}" != run ]; then
  # The tests and benchmarks, the sanitizer and fuzz builds (clang), real brokers (mosquitto; RabbitMQ's
  # MQTT 3.1.1 plug-in, with a 3.1.1 subscriber) and TLS material for the MQTT tests, dpkg-shlibdeps for
  # versioned Depends in the package, expat for the receiver (which liblog4cxx-dev brings already), libpq
  # with a PostgreSQL server for the fleet store's second backend and its tests, rpm (with rpmbuild) for the
  # rpm databases that the collector tests make, cpp-httplib (header-only) with OpenSSL for the fleet page,
  # and a headless chromium with node and npm for its browser test (node and npm only when absent: a machine
  # may have them from elsewhere, and Debian's npm would not install beside another node).
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev mosquitto mosquitto-clients
             rabbitmq-server openssl dpkg-dev libexpat1-dev libpq-dev postgresql rpm libcpp-httplib-dev libssl-dev
             chromium)
  # lscpu and nproc, which the processors' live check compares with (Essential in Debian, listed for other images).
  packages+=(util-linux coreutils)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "scripts/deps.sh: missing packages: ${missing[*]}" >&2
    echo "Installing them needs root, and sudo is not installed. As root, run:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y "${missing[@]}"
