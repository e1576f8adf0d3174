#!/usr/bin/env bash
# Compiles and links the desktop layer with Debian's Windows cross compiler
# (g++-mingw-w64-x86-64-posix), warnings as errors. Nothing is run. Exit 77
# (skipped) when the cross compiler is missing.
set -euo pipefail
src=$1
out=$2
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null 2>&1 || { echo "no $cxx"; exit 77; }
mkdir -p "$out"
"$cxx" -std=c++20 -Wall -Wextra -Werror -Wno-missing-field-initializers -I"$src/src" \
  "$src"/src/desktop/desktop.cc "$src"/src/desktop/win32_system.cc \
  "$src"/tests/checks/win32_tray_main.cc \
  -static -luser32 -lshell32 -o "$out/desktop-win32-check.exe"
echo "desktop layer compiles and links for Windows"
