#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the
# assistant needs. Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config git
  libssh-dev libcpp-httplib-dev nlohmann-json3-dev libzip-dev libarchive-dev
  libpcre2-dev libcurl4-openssl-dev libssl-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
)
# The test bench: real sshd hosts in namespaces, sudo, a Java for the fake
# products, a download site, PostgreSQL, a browser and the tools the
# assistant's server scripts call on; clang, clang-format and shellcheck
# for the source checks.
TEST_PKGS=(
  openssh-server openssh-client sudo iproute2 util-linux procps psmisc
  tar gzip zip unzip curl openssl coreutils findutils nftables
  openjdk-17-jdk-headless nginx postgresql postgresql-client
  python3 python3-cryptography chromium fonts-noto-cjk hyperfine time
  clang clang-format shellcheck
)

want=("${BUILD_PKGS[@]}")
if [ "${1:-}" != "--build-only" ]; then
  want+=("${TEST_PKGS[@]}")
  # Machines that ship their own Node.js carry npm inside it; Debian's npm
  # package conflicts with that build, so only ask for it when npm is absent.
  if ! command -v npm >/dev/null 2>&1; then
    want+=(nodejs npm)
  fi
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
