#!/bin/bash
# What a java path holds: first its resolved path, then the line of
# `java -version` that names the version (nothing when it does not run). A
# folder is taken as a Java home.
j=__JAVA__
if [ -d "$j" ]; then j="$j/bin/java"; fi
readlink -f "$j"
"$j" -version 2>&1 | grep -i -m1 version
