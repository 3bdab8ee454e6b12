#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine.
# Idempotent and non-interactive; needs root (or sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libprotobuf-dev protobuf-compiler
  android-libboringssl-dev
  libngtcp2-dev
  libevent-dev
  libopus-dev
  zlib1g-dev
  libffmpeg-nvenc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ngtcp2-server ngtcp2-client
  gnuplot-nox
  openssl
  iproute2 nftables vde2
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages already installed"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
