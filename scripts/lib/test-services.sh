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

# The Debian package's client speaks to dockerd 20.10 without surprises; another `docker` earlier
# on PATH may not.
if [ -x /usr/bin/docker ]; then DOCKER=/usr/bin/docker; else DOCKER=docker; fi

say() { echo "test-services: $*" >&2; }
die() { say "$*"; exit 1; }

engine_answers() { "$DOCKER" version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; }

# HTTP status of a GET, "000" when nothing answers.
http_status() { curl -s -o /dev/null -m 5 -w '%{http_code}' "$@" || true; }

# True when the process of the pid file is alive and runs the named program.
pid_file_alive() {
  local file="$1" program="$2" pid
  [ -s "$file" ] || return 1
  pid="$(cat "$file")"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  # The kernel keeps only the first 15 characters of a program's name.
  [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm")" = "${program:0:15}" ]
}

# Reads the credentials written by start-test-services into REGISTRY_PASSWORD.
load_services_file() {
  [ -r "$SERVICES_FILE" ] || return 1
  REGISTRY_PASSWORD="$(sed -n 's/^KESTOVAN_TEST_REGISTRY_PASSWORD=//p' "$SERVICES_FILE")"
  [ -n "$REGISTRY_PASSWORD" ]
}
