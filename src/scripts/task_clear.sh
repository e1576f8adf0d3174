#!/bin/bash
# Removes what the last task of the same name left (script, log, status)
# before a new one starts, so that an old final word cannot pass for the
# new task's. The pid file stays: the new task overwrites it.
rm -f -- __FILES__
