# shellcheck shell=bash
# Shared by the scripts that have a program read a large file (the
# checksums, the JDK unpacking); taken into them by their "#:use" line.
#
# run_watched FILE PREFIX BASE CMD...: runs CMD with FILE as its standard
# input and passes on what it prints. Every tenth of a second while it runs,
# the line "PREFIX <BASE + bytes>" says how far it has read FILE: the
# position of that descriptor, which CMD shares with the shell that started
# it, in /proc. Reading in place keeps CMD at full speed, where a pipe
# through a counter would slow it down; the wait ends as soon as CMD does.
# Returns CMD's exit status (1 when FILE cannot be opened).
run_watched() {
  local f=$1 prefix=$2 base=$3 out pid line part="" st rc=1 k v pos
  shift 3
  exec {out}< <({ "$@"; echo "#:rc=$?"; } <"$f")
  pid=$!
  while :; do
    IFS= read -r -t 0.1 -u "$out" line
    st=$?
    if [ "$st" -eq 0 ]; then
      line=$part$line
      part=""
      if [ "${line#"#:rc="}" != "$line" ]; then
        rc=${line#"#:rc="}
        break
      fi
      printf '%s\n' "$line"
      continue
    fi
    # Above 128: the tenth of a second passed (keeping what came of a line);
    # otherwise the output ended.
    if [ "$st" -le 128 ]; then break; fi
    part=$part$line
    if [ "/proc/$pid/fd/0" -ef "$f" ]; then
      pos=""
      {
        while read -r k v; do
          if [ "$k" = pos: ]; then
            pos=$v
            break
          fi
        done
      } <"/proc/$pid/fdinfo/0" 2>/dev/null
      if [ -n "$pos" ]; then echo "$prefix $((base + pos))"; fi
    fi
  done
  exec {out}<&-
  return "$rc"
}
