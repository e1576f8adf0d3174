#!/usr/bin/env bash
# Removes the @SERVICE@ systemd service (program files stay).
exec bash "$(dirname "$0")/install.sh" uninstall
