#!/bin/bash
# Unpacks an uploaded JDK archive into /opt/ondrix-jdk, replacing an older
# JDK of the same folder name, makes it readable for every account and
# removes the archive. Exits with the status of the first step that fails.
# While tar reads, ">> unpacked <bytes>" lines tell how much of the archive
# it has read (from its descriptor's position in /proc).
A=__ARCHIVE__
H=__HOME__

#:use read_meter.sh

unpack() {
  local pid
  # The archive as standard input: the decompressor tar starts shares the
  # descriptor, so its position is how far the archive has been read.
  tar -xzf - -C /opt/ondrix-jdk <"$A" &
  pid=$!
  watch_read "$pid" "$A" ">> unpacked" 0
  wait "$pid"
}

mkdir -p /opt/ondrix-jdk && rm -rf "$H" && unpack && chmod -R a+rX "$H" && rm -f "$A"
