#!/bin/bash
# The database dumps of one product in its backup folder, by bare name:
# "dump=<name>" for each regular file (never a symbolic link).
BD=__BDIR__
PROD=__PRODUCT__

for f in "$BD/$PROD"-db-*.dump; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then echo "dump=${f##*/}"; fi
done
