# Sourced by backup.sh and restore.sh: the object store of the task as an rclone remote named
# "store", defined by environment only (rclone reads RCLONE_CONFIG_<NAME>_<OPTION>), so the
# secret key is never written to a file or an argument list; and the task's archive directory,
# store:<bucket>[/<path>].
set -eu
export RCLONE_CONFIG=/dev/null
export RCLONE_CONFIG_STORE_TYPE=s3
export RCLONE_CONFIG_STORE_PROVIDER="$BACKUP_S3_PROVIDER"
export RCLONE_CONFIG_STORE_ENDPOINT="$BACKUP_S3_ENDPOINT"
export RCLONE_CONFIG_STORE_REGION="$BACKUP_S3_REGION"
export RCLONE_CONFIG_STORE_ACCESS_KEY_ID="$BACKUP_S3_ACCESS_KEY"
export RCLONE_CONFIG_STORE_SECRET_ACCESS_KEY="$BACKUP_S3_SECRET_KEY"
export RCLONE_CONFIG_STORE_FORCE_PATH_STYLE=true
RCLONE_FLAGS="--retries 1 --low-level-retries 1 --contimeout 5s --timeout 30s"
ARCHIVE_DIR="store:$BACKUP_S3_BUCKET${BACKUP_S3_PATH:+/$BACKUP_S3_PATH}"

if [ "$ARCHIVE_COMPRESSION_FORMAT" != targz ] || [ -n "${BACKUP_ENCRYPT_KEY:-}" ]; then
  echo "the stand-in database backup image makes unencrypted targz archives only" >&2
  exit 2
fi
