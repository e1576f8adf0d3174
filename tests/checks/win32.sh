#!/usr/bin/env bash
# The Windows side of the sources, built with Debian's Windows cross
# compiler (g++-mingw-w64-x86-64-posix), warnings as errors. Nothing is run.
#
#   linked into an .exe (every Win32 call must resolve): the desktop layer
#     (notification-area icon), src/online/local_system.cc (opening files
#     by wide path, starting programs, the Windows version),
#     src/service/browser.cc (the shell's browser hand-over, the message
#     box) and src/core/paths.cc (the profile folder, UTF-8 paths);
#   compiled only (checked, no code made): every other source under src/,
#     found by name so that a new one cannot be missed, over the libraries
#     (libssh, libcurl, libzip, libarchive, PCRE2, OpenSSL, cpp-httplib)
#     this machine has for Linux alone.
#
# Those files include a few third-party headers that are the same on every
# system, or have Windows branches of their own (cpp-httplib: winsock2);
# they are taken from this machine through a folder of links holding only
# them, never its C library's. OpenSSL's two build-configuration headers
# are this machine's (x86_64 Linux): they only size its big-number words,
# which nothing here uses.
# Exit 77 (skipped) when the cross compiler is missing.
set -euo pipefail
src=$1
out=$2
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null 2>&1 || { echo "no $cxx"; exit 77; }
mkdir -p "$out/win32"
rm -f "$out/win32/check.exe"
inc=$out/win32/include
rm -rf "$inc"
mkdir -p "$inc"
# where this machine's compiler finds a header (pcre2.h wants its width)
where() {
  echo "#include <$1>" | g++ -x c++ -DPCRE2_CODE_UNIT_WIDTH=8 -E - 2>/dev/null | sed -n "s|^# 1 \"\(.*/$1\)\".*|\1|p" | head -n1
}
for h in nlohmann/json.hpp curl/curl.h zip.h zipconf.h httplib.h libssh/libssh.h \
  archive.h archive_entry.h pcre2.h; do
  path=$(where "$h")
  [ -n "$path" ] || { echo "no $h on this machine"; exit 2; }
  case $h in
    */*) ln -s "$(dirname "$path")" "$inc/${h%%/*}" ;;
    *) ln -s "$path" "$inc/$h" ;;
  esac
done
# OpenSSL's headers are split between a common folder and the machine's
# (opensslconf.h, configuration.h): one folder of links to both.
mkdir "$inc/openssl"
for h in openssl/evp.h openssl/opensslconf.h; do
  path=$(where "$h")
  [ -n "$path" ] || { echo "no $h on this machine"; exit 2; }
  for f in "$(dirname "$path")"/*.h; do
    [ -e "$inc/openssl/${f##*/}" ] || ln -s "$f" "$inc/openssl/"
  done
done

flags=(-std=c++20 -Wall -Wextra -Werror -Wno-missing-field-initializers -I"$src/src" -isystem "$inc")
linked=(src/desktop/desktop.cc src/desktop/win32_system.cc src/online/local_system.cc
  src/service/browser.cc src/core/paths.cc)
mapfile -t all < <(cd "$src" && find src -name '*.cc' ! -name '*_test.cc' | sort)
[ "${#all[@]}" -gt 0 ] || { echo "no sources found"; exit 2; }
checked=()
for f in "${all[@]}"; do
  case " ${linked[*]} " in *" $f "*) continue ;; esac
  checked+=("$f")
done

# The link runs beside the checks, which share one precompiled header of
# the JSON library and the standard headers nearly all of them include
# (none of the system's own). Four compilers at a time: the checks share
# the machine with the build.
"$cxx" "${flags[@]}" "${linked[@]/#/$src/}" "$src"/tests/checks/win32_main.cc \
  -static -luser32 -lshell32 -lole32 -o "$out/win32/check.exe" &
printf '#include <nlohmann/json.hpp>\n#include <filesystem>\n#include <string>\n#include <vector>\n' \
  >"$out/win32/common.h"
"$cxx" "${flags[@]}" -x c++-header "$out/win32/common.h" -o "$out/win32/common.h.gch"
fail=0
running=1
for f in "${checked[@]}"; do
  if [ "$running" -ge 4 ]; then
    wait -n || fail=1
    running=$((running - 1))
  fi
  "$cxx" "${flags[@]}" -include "$out/win32/common.h" -fsyntax-only "$src/$f" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || fail=1
  running=$((running - 1))
done
[ "$fail" -eq 0 ] || { echo "a Windows source does not compile (above)"; exit 1; }
[ -f "$out/win32/check.exe" ] || { echo "the Windows link failed (above)"; exit 1; }
echo "${#linked[@]} Windows sources link, ${#checked[@]} more compile"
