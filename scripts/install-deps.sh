#!/usr/bin/env bash
# Installs the Debian packages the assistant needs. With --build-only: just
# what building and running the program takes (scripts/run.sh). Without it:
# that and everything the test suite adds (scripts/test.sh). Safe to run
# again: only missing packages are installed.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# The compiler, CMake and Ninja, the libraries the program links, and the CA
# certificates its HTTPS client checks the download site against.
BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config
  libssh-dev libcpp-httplib-dev nlohmann-json3-dev libzip-dev libarchive-dev
  libpcre2-dev libcurl4-openssl-dev libssl-dev ca-certificates
)
# The tests: GoogleTest; the test bench (real sshd hosts in namespaces, sudo
# with its translated messages, the locale sources a host that speaks another
# language is generated from, a Java for the fake products, a download site,
# PostgreSQL and the tools the assistant's server scripts call on; a hub and
# a wire filter for delayed, lossy links, and ping to check them; the PAM
# headers for the one-time code module of hosts that ask one); Chromium
# and Node.js for the browser tests; clang, clang-format, shellcheck and git
# for the source checks; the Windows cross compiler for the compile check
# of the desktop layer.
TEST_PKGS=(
  libgtest-dev libgmock-dev git
  openssh-server openssh-client sudo locales iproute2 util-linux procps psmisc
  tar gzip zip unzip curl openssl coreutils findutils nftables
  vde-switch vde-wirefilter iputils-ping libpam0g-dev
  openjdk-17-jdk-headless nginx postgresql postgresql-client
  python3 python3-cryptography chromium fonts-noto-cjk hyperfine time
  clang clang-format shellcheck g++-mingw-w64-x86-64-posix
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
