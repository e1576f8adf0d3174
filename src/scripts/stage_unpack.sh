#!/bin/bash
# The small files of a package upload, sent together as one tar archive
# whose members are "<file>.part": unpacks it in the staged package folder
# as the login user and moves each file into place by a rename, as every
# upload does. "unpacked=1" when every file is in place; the archive is
# removed either way (the assistant then sends the files one by one).
P=__PKG__
T=__TAR__
FILES=(__FILES__)
cd -- "$P" 2>/dev/null || exit 0
# -o: the files belong to whoever unpacks them, not to the archive's owner.
if tar -xof "$T" 2>/dev/null; then
  ok=1
  for f in "${FILES[@]}"; do mv -f -- "$f.part" "$f" 2>/dev/null || ok=0; done
  if [ "$ok" = 1 ]; then echo "unpacked=1"; fi
fi
rm -f -- "$T"
true
