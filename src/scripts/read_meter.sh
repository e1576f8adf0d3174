# shellcheck shell=bash
# Shared by the scripts that have a program read a large file (the
# checksums, the JDK unpacking); taken into them by their "#:use" line.
#
# watch_read PID FILE PREFIX BASE: while process PID runs, every tenth of a
# second, the line "PREFIX <BASE + bytes>" with how far it has read FILE,
# taken from the position of its descriptor for that file in /proc.
# Reading in place keeps the program at full speed, where a pipe through a
# counter would slow it down. Prints nothing where /proc does not tell.
watch_read() {
  local pid=$1 f=$2 prefix=$3 base=$4 fd="" l k v pos
  while kill -0 "$pid" 2>/dev/null; do
    if [ -z "$fd" ]; then
      for l in /proc/"$pid"/fd/*; do
        if [ "$l" -ef "$f" ]; then
          fd=${l##*/}
          break
        fi
      done
    fi
    if [ -n "$fd" ]; then
      pos=""
      {
        while read -r k v; do
          if [ "$k" = pos: ]; then
            pos=$v
            break
          fi
        done
      } <"/proc/$pid/fdinfo/$fd" 2>/dev/null
      if [ -n "$pos" ]; then echo "$prefix $((base + pos))"; fi
    fi
    sleep 0.1
  done
}
