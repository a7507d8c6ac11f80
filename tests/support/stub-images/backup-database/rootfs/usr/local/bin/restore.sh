#!/bin/sh
# Stand-in for a database backup image's restore command: fetches RESTORE_ARCHIVE from the
# object store and succeeds only when its dump is one of DB_NAMES made through the same
# address, as a restore into that database would need.
. /usr/local/lib/database-store.sh

archive="${RESTORE_ARCHIVE:-}"
[ -n "$archive" ] || { echo "no archive to restore" >&2; exit 1; }
# shellcheck disable=SC2086
rclone $RCLONE_FLAGS copyto "$ARCHIVE_DIR/$archive" "/tmp/$archive"
mkdir -p /tmp/restored
tar -C /tmp/restored -xzf "/tmp/$archive"
grep -qx "databases=$DB_NAMES" /tmp/restored/dump.txt &&
  grep -qx "address=$DB_HOST:$DB_PORT" /tmp/restored/dump.txt ||
  { echo "$archive is not a dump of $DB_NAMES" >&2; exit 1; }
echo "restored $archive into $DB_NAMES"
