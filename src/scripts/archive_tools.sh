#!/bin/bash
# Whether the server can make tar.gz archives: "yes" when tar and gzip both
# exist.
command -v tar >/dev/null 2>&1 && command -v gzip >/dev/null 2>&1 && echo yes
true
