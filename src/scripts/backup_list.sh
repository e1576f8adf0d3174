#!/bin/bash
# The backups of one product in its backup folder, newest first by
# modification time (both forms together): "backup=<path>|<KiB>".
BD=__BDIR__
PROD=__PRODUCT__

# ls -t is what orders both kinds by modification time; the names are this
# program's own, without line breaks.
# shellcheck disable=SC2012
ls -1dt -- "$BD/$PROD"-*.tar.gz "$BD/$PROD"-*.dir 2>/dev/null | while IFS= read -r f; do
  echo "backup=$f|$(du -sk -- "$f" 2>/dev/null | cut -f1)"
done
