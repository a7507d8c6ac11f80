#!/bin/sh
# Replays one backup file of the log aggregator: the last name of the backups directory in
# sorting order (dot files, this script among them, are never listed), written to standard
# output, decompressed when it is gzip, and then removed.
BACKUP_DIR='{{ .BackupPath }}'
FILE=$(ls -r "$BACKUP_DIR" 2>/dev/null | head -n 1)
if [ -n "$FILE" ] && [ -f "$BACKUP_DIR/$FILE" ]; then
  if gzip -t "$BACKUP_DIR/$FILE" 2>/dev/null; then
    gzip -dc "$BACKUP_DIR/$FILE"
  else
    cat "$BACKUP_DIR/$FILE"
  fi
  rm -f "$BACKUP_DIR/$FILE"
fi
