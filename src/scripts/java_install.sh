#!/bin/bash
# Installs an OpenJDK package with the server's package manager, its output
# and errors together as the server's output. apt-get's package lists may
# be missing or old: when the install fails, they are updated and the
# install is tried once more. Exits with the install's status.
MGR=__MGR__
PKG=__PKG__
exec 2>&1
case $MGR in
  dnf) dnf install -y "$PKG" ;;
  yum) yum install -y "$PKG" ;;
  apt-get)
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$PKG" ||
      { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "$PKG"; }
    ;;
  zypper) zypper --non-interactive install "$PKG" ;;
  *)
    echo "unknown package manager: $MGR"
    false
    ;;
esac
