#!/bin/sh
# Stand-in for the backup image's backup command: archives BACKUP_SOURCES (tar and gzip; the
# format "targz" only), uploads the archive to the object store of the BACKUP_S3_* variables
# under BACKUP_REMOTE_DIR, and prints the result lines, then the archive's listing (file names
# of the volume, whatever they look like, after the result lines).
. /usr/local/lib/backup-store.sh

if [ "$ARCHIVE_COMPRESSION_FORMAT" != targz ]; then
  echo "the stand-in backup image makes targz archives only" >&2
  exit 2
fi
archive="$BACKUP_SERVICE_NAME-$(date -u +%Y%m%d-%H%M%S).tar.gz"
tar -C "$BACKUP_SOURCES" -czf "/tmp/$archive" .
# shellcheck disable=SC2086
rclone $RCLONE_FLAGS copyto "/tmp/$archive" "$(remote_dir)/$archive"
echo "RESULT_ARCHIVE_NAME=$archive"
echo "RESULT_SIZE_BYTES=$(stat -c %s "/tmp/$archive")"
tar -tzf "/tmp/$archive"
