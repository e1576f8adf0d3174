#!/bin/bash
# SHA-256 of server files: per existing file one line of the digest, white
# space, an optional "*" and the path (sha256sum's lines, or openssl's
# "dgst -r" lines). openssl comes first where it has -r: its digest code uses
# the processor's SHA instructions and is several times faster than
# coreutils' sha256sum, which comes next; an openssl without -r is asked file
# by file. A path that does not exist has no line. "tool=none" when the
# server has neither tool.
#
# METER, a byte count (0: off): a first line "total=<bytes>", then progress
# lines ">> hashed <bytes>" (bytes of all files so far) while files at least
# that large are read one by one. The smaller files are hashed together in
# one call.
set -- __PATHS__
METER=__METER__
files=()
for f in "$@"; do
  if [ -f "$f" ]; then files+=("$f"); fi
done

if openssl dgst -sha256 -r /dev/null >/dev/null 2>&1; then
  tool=openssl
elif command -v sha256sum >/dev/null 2>&1; then
  tool=sha256sum
elif command -v openssl >/dev/null 2>&1; then
  tool=openssl-plain
else
  tool=none
fi

# The digest line of every file named.
digest_files() {
  case $tool in
    openssl) openssl dgst -sha256 -r "$@" 2>/dev/null ;;
    sha256sum) sha256sum -- "$@" 2>/dev/null ;;
    *)
      for f in "$@"; do
        h=$(openssl dgst -sha256 "$f" 2>/dev/null | awk '{print $NF}')
        if [ -n "$h" ]; then printf '%s  %s\n' "$h" "$f"; fi
      done
      ;;
  esac
}

# The digest line of standard input, named $1. A pipe, not a redirection
# of this shell's input: run_watched reads the position of that input.
stdin_digest() {
  if [ "$tool" = openssl ]; then
    openssl dgst -sha256 -r 2>/dev/null
  else
    sha256sum 2>/dev/null
  fi | {
    read -r h _
    if [ -n "$h" ]; then printf '%s  %s\n' "$h" "$1"; fi
  }
}

#:use read_meter.sh

metered=0
if [ "$METER" -gt 0 ] && [ "${#files[@]}" -gt 0 ] && [ "$tool" != openssl-plain ]; then
  mapfile -t sizes < <(stat -c %s -- "${files[@]}" 2>/dev/null)
  if [ "${#sizes[@]}" -eq "${#files[@]}" ]; then metered=1; fi
fi

if [ "$tool" = none ]; then
  echo "tool=none"
elif [ "${#files[@]}" -eq 0 ]; then
  :
elif [ "$metered" = 0 ]; then
  digest_files "${files[@]}"
else
  total=0 small=() small_bytes=0 big=() big_sizes=()
  for i in "${!files[@]}"; do
    total=$((total + sizes[i]))
    if [ "${sizes[i]}" -ge "$METER" ]; then
      big+=("${files[i]}")
      big_sizes+=("${sizes[i]}")
    else
      small+=("${files[i]}")
      small_bytes=$((small_bytes + sizes[i]))
    fi
  done
  echo "total=$total"
  done_bytes=0
  if [ "${#small[@]}" -gt 0 ]; then
    digest_files "${small[@]}"
    done_bytes=$small_bytes
    echo ">> hashed $done_bytes"
  fi
  for i in "${!big[@]}"; do
    run_watched "${big[i]}" ">> hashed" "$done_bytes" stdin_digest "${big[i]}"
    done_bytes=$((done_bytes + big_sizes[i]))
    echo ">> hashed $done_bytes"
  done
fi
