#!/bin/bash
# Unpacks an uploaded JDK archive into /opt/ondrix-jdk, replacing an older
# JDK of the same folder name, makes it readable for every account and
# removes the archive. Exits with the status of the first step that fails.
# While tar reads, ">> unpacked <bytes>" lines tell how much of the archive
# it has read (from its descriptor's position in /proc).
A=__ARCHIVE__
H=__HOME__

#:use read_meter.sh

# The archive is tar's standard input, which the decompressor it starts
# shares: that descriptor's position is how far the archive has been read.
mkdir -p /opt/ondrix-jdk && rm -rf "$H" &&
  run_watched "$A" ">> unpacked" 0 tar -xzf - -C /opt/ondrix-jdk &&
  chmod -R a+rX "$H" && rm -f "$A"
