#!/bin/sh
# Stand-in for the backup image's restore command: fetches RESTORE_ARCHIVE (the latest archive
# of the remote directory when empty) and unpacks it into BACKUP_SOURCES. Without
# FORCE_RESTORE=true a directory that is not empty is left as it is.
. /usr/local/lib/backup-store.sh

if [ "${FORCE_RESTORE:-}" != true ] && [ -n "$(ls -A "$BACKUP_SOURCES")" ]; then
  echo "$BACKUP_SOURCES is not empty: restore skipped"
  exit 0
fi
archive="${RESTORE_ARCHIVE:-}"
if [ -z "$archive" ]; then
  # shellcheck disable=SC2086
  archive="$(rclone $RCLONE_FLAGS lsf "$(remote_dir)" | sort | tail -n 1)"
  [ -n "$archive" ] || { echo "no archive to restore" >&2; exit 1; }
fi
# shellcheck disable=SC2086
rclone $RCLONE_FLAGS copyto "$(remote_dir)/$archive" "/tmp/$archive"
find "$BACKUP_SOURCES" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
tar -C "$BACKUP_SOURCES" -xzf "/tmp/$archive"
echo "restored $archive"
