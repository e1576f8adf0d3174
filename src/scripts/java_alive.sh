# shellcheck shell=bash
# Appended to the service-control block (svc_functions.sh): whether a Java
# process of this installation runs, by the rule stop and start use.
if [ -n "$(jar_pids)" ]; then echo alive=1; else echo alive=0; fi
