# Shared settings and helpers of the test-service scripts (start-test-services,
# stop-test-services, build-stub-images). Sourced, never run.
#
# Everything the scripts make lives in one state directory (credentials, registry configuration
# and storage, pid files, image stamps) and one log directory; both can be moved with
# KESTOVAN_TEST_STATE_DIR and KESTOVAN_TEST_LOG_DIR. The tests find the registry and its
# credentials in "$STATE_DIR/services.env" (tests/support/engine reads it).

STATE_DIR="${KESTOVAN_TEST_STATE_DIR:-/var/lib/kestovan-test}"
LOG_DIR="${KESTOVAN_TEST_LOG_DIR:-/var/log/kestovan-test}"
SERVICES_FILE="$STATE_DIR/services.env"
REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# The authenticated registry (pushes, private-registry pulls) and a read-only door without
# authentication over the same storage, which plays the platform's public image registry.
PRIVATE_REGISTRY=127.0.0.1:5000
OPEN_REGISTRY=127.0.0.1:5001
REGISTRY_USER=kestovan-test

# The S3 object store of the tests (s3rver's own account, S3RVER / S3RVER) and its bucket.
S3_ADDRESS=127.0.0.1:4568
S3_BUCKET=kestovan-test

# The LXD daemon that plays the local Incus daemon: its private directory (its socket is
# "$LXD_DIR/unix.socket") and the address of its bridge, a subnet no other interface uses.
LXD_DIR="$STATE_DIR/lxd"
LXD_BRIDGE_ADDRESS=10.203.77.1/24

# The Debian package's client speaks to dockerd 20.10 without surprises; another `docker` earlier
# on PATH may not.
if [ -x /usr/bin/docker ]; then DOCKER=/usr/bin/docker; else DOCKER=docker; fi

say() { echo "test-services: $*" >&2; }
die() { say "$*"; exit 1; }

engine_answers() { "$DOCKER" version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; }

# HTTP status of a GET, "000" when nothing answers.
http_status() { curl -s -o /dev/null -m 5 -w '%{http_code}' "$@" || true; }

# HTTP status of a GET on the LXD daemon's socket, "000" when nothing answers.
lxd_status() { http_status --unix-socket "$LXD_DIR/unix.socket" "http://lxd$1"; }

# True when the process of the pid file is alive and runs the named program.
pid_file_alive() {
  local file="$1" program="$2" pid
  [ -s "$file" ] || return 1
  pid="$(cat "$file")"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  # The kernel keeps only the first 15 characters of a program's name.
  [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm")" = "${program:0:15}" ]
}

# Starts a daemon in a session of its own and in the root directory (a daemon started from a
# work tree that is later removed would be left in a deleted directory, where its children's
# getcwd fails), its log in $LOG_DIR/<name>.log, its pid in
# `pid_file`, and waits until it answers `probe` (a function). One that answers already is left
# alone, whether these scripts started it (the pid file names a live process called `comm`) or
# not; one of ours that is alive but silent is restarted, since its ports would refuse a second.
#   ensure_daemon <name> <pid file> <comm> <probe> <command> [arguments...]
ensure_daemon() {
  local name="$1" pid_file="$2" comm="$3" probe="$4"
  shift 4
  if ! pid_file_alive "$pid_file" "$comm" && "$probe"; then
    say "$name answers but was not started by these scripts; using it"
    return 0
  fi
  if pid_file_alive "$pid_file" "$comm"; then
    "$probe" && return 0
    say "$name (pid $(cat "$pid_file")) does not answer; restarting it"
    kill "$(cat "$pid_file")" 2>/dev/null || true
    for _ in $(seq 1 40); do pid_file_alive "$pid_file" "$comm" || break; sleep 0.25; done
  fi
  say "starting $name, log in $LOG_DIR/$name.log"
  setsid env --chdir=/ "$@" >>"$LOG_DIR/$name.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$pid_file"
  for _ in $(seq 1 120); do
    "$probe" && return 0
    kill -0 "$pid" 2>/dev/null || die "$name exited; see $LOG_DIR/$name.log"
    sleep 0.25
  done
  die "$name does not answer; see $LOG_DIR/$name.log"
}

# Sets `name`=`value` in the services file, in place of an earlier value of that name.
set_service_setting() {
  local name="$1" value="$2"
  [ "$(sed -n "s/^$name=//p" "$SERVICES_FILE")" = "$value" ] && return 0
  (
    umask 077
    { grep -v "^$name=" "$SERVICES_FILE" || true; echo "$name=$value"; } >"$SERVICES_FILE.tmp"
    mv "$SERVICES_FILE.tmp" "$SERVICES_FILE"
  )
}

# Reads the credentials written by start-test-services into REGISTRY_PASSWORD.
load_services_file() {
  [ -r "$SERVICES_FILE" ] || return 1
  REGISTRY_PASSWORD="$(sed -n 's/^KESTOVAN_TEST_REGISTRY_PASSWORD=//p' "$SERVICES_FILE")"
  [ -n "$REGISTRY_PASSWORD" ]
}
