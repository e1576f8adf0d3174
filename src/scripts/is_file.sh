#!/bin/bash
# Whether a path is a regular file: "file=1" or "file=0".
F=__FILE__

if [ -f "$F" ]; then echo "file=1"; else echo "file=0"; fi
