#!/usr/bin/env bash
# The macOS side of the sources, compiled (not linked, never run) by this
# machine's clang for a macOS target, warnings as errors. There is no Apple
# SDK here, so:
#   - src/desktop/mac_system.mm is compiled as Objective-C++ against
#     tests/checks/macos/include, our own declarations of the few AppKit,
#     Foundation, CoreFoundation and dyld calls it makes (with Apple's
#     availability where the code depends on it, for the oldest macOS the
#     build supports);
#   - every C++ file with an __APPLE__ branch is compiled with the macOS
#     target against this machine's C and C++ library headers (those
#     branches use POSIX calls; what Apple's headers declare differently is
#     not checked), plus net/if_dl.h from the folder above.
# What this cannot tell: that the objects link against Apple's frameworks
# and libc++, and anything about behaviour. Exit 77 without clang.
set -euo pipefail
src=$1
out=$2
command -v clang++ >/dev/null 2>&1 || { echo "no clang++"; exit 77; }
gcc_ver=$(g++ -dumpversion)
gcc_ver=${gcc_ver%%.*}
triple=$(g++ -dumpmachine)
[ "${triple%%-*}" = x86_64 ] || { echo "the checks take this machine's x86_64 headers"; exit 77; }
mkdir -p "$out/macos"
# The oldest macOS the build supports (CMAKE_OSX_DEPLOYMENT_TARGET).
target=x86_64-apple-macos10.13
flags=(-target "$target" -std=c++20 -Wall -Wextra -Werror -Wno-missing-field-initializers
  -nostdinc++ -isystem "/usr/include/c++/$gcc_ver" -isystem "/usr/include/$triple/c++/$gcc_ver"
  -isystem "/usr/include/$triple" -Wno-stdlibcxx-not-found
  # For the macOS target clang predefines these as nullability keywords;
  # the C library's headers use them as macros of their own.
  -U__nonnull -U__nullable
  # What g++ always defines on Linux, and libstdc++ expects.
  -D_GNU_SOURCE
  -isystem "$src/tests/checks/macos/include" -I"$src/src")
n=0
while IFS= read -r f; do
  case $f in
    *_test.cc) continue ;;
    *.mm) lang=objective-c++ ;;
    *) lang=c++ ;;
  esac
  clang++ "${flags[@]}" -x "$lang" -c "$src/$f" -o "$out/macos/$(basename "$f").o"
  n=$((n + 1))
done < <(cd "$src" && grep -rlE --include='*.cc' --include='*.mm' '__APPLE__' src | sort)
[ "$n" -gt 0 ] || { echo "no macOS sources found"; exit 2; }
echo "$n sources with a macOS side compile for $target"
