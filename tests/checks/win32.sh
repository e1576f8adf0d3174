#!/usr/bin/env bash
# The Windows side of the sources, built with Debian's Windows cross
# compiler (g++-mingw-w64-x86-64-posix), warnings as errors. Nothing is run.
#
#   linked into an .exe (every Win32 call must resolve): the desktop layer
#     (notification-area icon) and src/online/local_system.cc (opening files
#     by wide path, starting explorer, the Windows version);
#   compiled only: the files around them whose libraries (libcurl, libzip,
#     libssh) this machine has for Linux alone: the version check, the
#     downloads and their jobs, the machine id.
#
# Those files include a few third-party headers that are the same on every
# system (nlohmann/json, curl, libzip); they are taken from this machine
# through a folder of links holding only them, never its C library's.
# Exit 77 (skipped) when the cross compiler is missing.
set -euo pipefail
src=$1
out=$2
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null 2>&1 || { echo "no $cxx"; exit 77; }
mkdir -p "$out/win32"
inc=$out/win32/include
rm -rf "$inc"
mkdir -p "$inc"
# where this machine's compiler finds a header
where() {
  echo "#include <$1>" | g++ -x c++ -E - 2>/dev/null | sed -n "s|^# 1 \"\(.*/$1\)\".*|\1|p" | head -n1
}
for h in nlohmann/json.hpp curl/curl.h zip.h zipconf.h; do
  path=$(where "$h")
  [ -n "$path" ] || { echo "no $h on this machine"; exit 2; }
  case $h in
    */*) ln -s "$(dirname "$path")" "$inc/${h%%/*}" ;;
    *) ln -s "$path" "$inc/$h" ;;
  esac
done
flags=(-std=c++20 -Wall -Wextra -Werror -Wno-missing-field-initializers -I"$src/src" -isystem "$inc")
"$cxx" "${flags[@]}" \
  "$src"/src/desktop/desktop.cc "$src"/src/desktop/win32_system.cc \
  "$src"/src/online/local_system.cc "$src"/tests/checks/win32_main.cc \
  -static -luser32 -lshell32 -o "$out/win32/check.exe"
for f in src/online/online.cc src/online/https.cc src/online/download.cc \
  src/jobs/downloads.cc src/hosts/machine_id.cc; do
  "$cxx" "${flags[@]}" -c "$src/$f" -o "$out/win32/$(basename "$f").o"
done
echo "the Windows sources compile, and the desktop layer links"
