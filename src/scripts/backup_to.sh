# shellcheck shell=bash
# backup_to DEST: a backup of the installation "$D" (the service block's
# D and cp_copy, and tar_backup ARCHIVE, which the assistant composes with
# the product's exclusions just before this), first as DEST.tmp, renamed to
# DEST once complete. A DEST ending in .tar.gz is a tar archive made from
# inside D; any other DEST a copy with data/. Both are private to the
# account that runs this (umask 077). GNU tar's exit code 1 (a file changed
# while it was read) still counts as a backup; a greater one, or an empty
# archive, does not. BACKUP_RC is the tool's exit code; on failure DEST.tmp
# is removed and the function returns 1.
backup_to() {
  local dest=$1
  BACKUP_RC=0
  rm -rf "$dest.tmp"
  case "$dest" in
    *.tar.gz)
      (umask 077 && tar_backup "$dest.tmp") || BACKUP_RC=$?
      if [ "$BACKUP_RC" -gt 1 ] || [ ! -s "$dest.tmp" ]; then
        rm -rf "$dest.tmp"
        return 1
      fi
      ;;
    *)
      (umask 077 && cp_copy "$D" "$dest.tmp" 1) || BACKUP_RC=$?
      if [ "$BACKUP_RC" -ne 0 ] || [ ! -d "$dest.tmp" ]; then
        rm -rf "$dest.tmp"
        return 1
      fi
      ;;
  esac
  rm -rf "$dest" && mv "$dest.tmp" "$dest"
}
