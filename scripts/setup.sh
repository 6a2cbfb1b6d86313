#!/usr/bin/env bash
# Installs the Debian packages Quorvane builds, tests and runs with.
#
#   scripts/setup.sh [fuzz]     fuzz: also clang and the compiler runtime that
#                               holds libFuzzer and the sanitizers, which the
#                               fuzz build (scripts/fuzz.sh) needs
set -euo pipefail
packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libasio-dev nlohmann-json3-dev qt6-base-dev qt6-svg-dev libplist-dev libsodium-dev libpcre2-dev
  libavahi-compat-libdnssd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iputils-ping procps iproute2 util-linux socat locales curl
  xvfb xauth xdotool
  bootstrap-icons fonts-wqy-microhei
)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
