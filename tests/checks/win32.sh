#!/usr/bin/env bash
# The Windows side of the sources, built with Debian's Windows cross
# compiler (g++-mingw-w64-x86-64-posix), warnings as errors. Nothing is run.
#
#   linked into an .exe (every Win32 call must resolve): the desktop layer
#     (notification-area icon), src/online/local_system.cc (opening files
#     by wide path, starting programs, the Windows version),
#     src/service/browser.cc (the shell's browser hand-over, the message
#     box) and src/core/paths.cc (the profile folder, UTF-8 paths);
#   compiled only: every other file with a _WIN32 branch, found by name so
#     that a new one cannot be missed, and the files around them with no
#     branch of their own whose libraries (libcurl, libzip, libssh,
#     libarchive, OpenSSL, cpp-httplib) this machine has for Linux alone:
#     the version check, the downloads and their jobs, the package search.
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
inc=$out/win32/include
rm -rf "$inc"
mkdir -p "$inc"
# where this machine's compiler finds a header
where() {
  echo "#include <$1>" | g++ -x c++ -E - 2>/dev/null | sed -n "s|^# 1 \"\(.*/$1\)\".*|\1|p" | head -n1
}
for h in nlohmann/json.hpp curl/curl.h zip.h zipconf.h httplib.h libssh/libssh.h \
  archive.h archive_entry.h; do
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
# Without a _WIN32 branch, but over the libraries above.
around=(src/online/online.cc src/online/download.cc src/jobs/downloads.cc
  src/packages/found_files.cc src/core/text.cc)
mapfile -t branches < <(cd "$src" && grep -rl --include='*.cc' '_WIN32' src | grep -v '_test\.cc$' | sort)
[ "${#branches[@]}" -gt 0 ] || { echo "no Windows sources found"; exit 2; }
compiled=()
for f in "${branches[@]}" "${around[@]}"; do
  case " ${linked[*]} ${compiled[*]} " in *" $f "*) continue ;; esac
  compiled+=("$f")
done

# Four compilers at a time: the checks share the machine with the build.
fail=0
running=0
"$cxx" "${flags[@]}" "${linked[@]/#/$src/}" "$src"/tests/checks/win32_main.cc \
  -static -luser32 -lshell32 -lole32 -o "$out/win32/check.exe" &
running=1
for f in "${compiled[@]}"; do
  if [ "$running" -ge 4 ]; then
    wait -n || fail=1
    running=$((running - 1))
  fi
  "$cxx" "${flags[@]}" -c "$src/$f" -o "$out/win32/$(echo "$f" | tr / _).o" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || fail=1
  running=$((running - 1))
done
[ "$fail" -eq 0 ] || { echo "a Windows source does not compile (above)"; exit 1; }
echo "${#linked[@]} Windows sources link, ${#compiled[@]} more compile:"
printf '  %s\n' "${compiled[@]}"
