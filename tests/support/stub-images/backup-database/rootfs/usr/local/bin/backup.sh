#!/bin/sh
# Stand-in for a database backup image's backup command. It reaches no database: its "dump"
# names the databases, the user and the address it was given (the password only as its
# length), archived with tar and gzip and uploaded to the object store of the BACKUP_S3_*
# variables; then it prints the result lines.
. /usr/local/lib/database-store.sh

archive="$DB_NAMES-$(date -u +%Y%m%d-%H%M%S).tar.gz"
mkdir -p /tmp/dump
{
  echo "databases=$DB_NAMES"
  echo "user=$DB_USER"
  echo "address=$DB_HOST:$DB_PORT"
  echo "password_length=${#DB_PASSWORD}"
  echo "retention=$ARCHIVE_RETENTION"
} > /tmp/dump/dump.txt
tar -C /tmp/dump -czf "/tmp/$archive" .
# shellcheck disable=SC2086
rclone $RCLONE_FLAGS copyto "/tmp/$archive" "$ARCHIVE_DIR/$archive"
echo "RESULT_ARCHIVE_NAME=$archive"
echo "RESULT_SIZE_BYTES=$(stat -c %s "/tmp/$archive")"
