#!/bin/bash
# What the server runs: kernel and machine, the distribution's own name and
# how long it has been up.
echo "uname=$(uname -sm 2>/dev/null)"
# The file is the server's; there is nothing to follow at build time.
# shellcheck disable=SC1091
echo "distro=$(. /etc/os-release 2>/dev/null && printf '%s' "${PRETTY_NAME:-}")"
echo "uptime=$(uptime -p 2>/dev/null)"
