#!/usr/bin/env bash
# Makes sure a Firebird server listens on MORVANTA_FB_HOST:MORVANTA_FB_PORT
# (127.0.0.1:3050 when unset) and accepts SYSDBA with the tests' password;
# stops only a server it started. It starts only the local default server.
#   scripts/firebird.sh start      starts one when nothing listens and prints its
#                                  pid (prints nothing when a server already runs)
#   scripts/firebird.sh stop PID   stops that server: TERM, then KILL after 10 s
#   scripts/firebird.sh password   prints the SYSDBA password the tests use
# The password is MORVANTA_FB_PASSWORD, or masterkey when unset. Starting and
# stopping a server need root: another user runs those steps through sudo.
# Every failure prints its cause on standard error.
set -Eeuo pipefail

password="${MORVANTA_FB_PASSWORD:-masterkey}"
host="${MORVANTA_FB_HOST:-127.0.0.1}"
port="${MORVANTA_FB_PORT:-3050}"
security_db=/var/lib/firebird/3.0/system/security3.fdb
server_log=/var/log/firebird/firebird3.0.log

fail() {
  echo "firebird.sh: $*" >&2
  exit 1
}
trap 'echo "firebird.sh: \"$BASH_COMMAND\" failed (line $LINENO)" >&2' ERR

as_root=()
need_root() {
  [[ $(id -u) -eq 0 ]] && return 0
  command -v sudo >/dev/null || fail "$1 needs root, and sudo is not installed"
  as_root=(sudo)
}

listening() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

# A missing file answers "I/O error" only after the password was accepted.
probe_out=""
password_ok() {
  probe_out="$(echo "quit;" | isql-fb -q -user SYSDBA -password "$password" \
    "$host/$port:/nonexistent/morvanta-probe.fdb" 2>&1 || true)"
  [[ "$probe_out" != *"user name and password are not defined"* ]]
}

alive() {
  [[ -r "/proc/$1/status" ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"
}

show_server_log() {
  echo "firebird.sh: the last lines of $server_log:" >&2
  "${as_root[@]}" tail -n 15 "$server_log" >&2 2>/dev/null || echo "  (cannot read it)" >&2
}

start_server() {
  [[ -x /usr/sbin/firebird ]] || fail "/usr/sbin/firebird is missing (package firebird3.0-server)"
  "${as_root[@]}" install -d -o firebird -g firebird -m 0770 /run/firebird3.0 /var/log/firebird ||
    fail "cannot create /run/firebird3.0 and /var/log/firebird for the firebird user"
  # The server runs as the firebird user in a session of its own; its pid is
  # printed by the shell that starts it (under sudo, $! would be sudo's).
  started="$("${as_root[@]}" bash -c 'setsid setpriv --reuid=firebird --regid=firebird \
    --init-groups /usr/sbin/firebird </dev/null >/dev/null 2>&1 & echo $!')" ||
    fail "cannot start /usr/sbin/firebird as the firebird user"
  started="${started//[!0-9]/}"
  for _ in $(seq 1 100); do
    listening && return 0
    alive "$started" || break
    sleep 0.1
  done
  show_server_log
  fail "the server (pid $started) does not accept connections on 127.0.0.1:3050"
}

stop_server() {
  local pid="$1"
  # Only the server this script started, never one that someone else runs.
  [[ "$(readlink "/proc/$pid/exe" 2>/dev/null || "${as_root[@]}" readlink "/proc/$pid/exe" \
    2>/dev/null)" == /usr/sbin/firebird ]] || return 0
  "${as_root[@]}" kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    alive "$pid" || return 0
    sleep 0.1
  done
  "${as_root[@]}" kill -KILL "$pid" 2>/dev/null || true
}

case "${1:-}" in
  start)
    command -v isql-fb >/dev/null || fail "isql-fb is missing (package firebird3.0-utils)"
    if listening; then
      password_ok && exit 0
      fail "a server runs on $host:$port but refuses SYSDBA with the tests' password" \
        "(set MORVANTA_FB_PASSWORD to its password): $probe_out"
    fi
    if [[ "$host:$port" != "127.0.0.1:3050" ]]; then
      fail "no server listens on $host:$port (only 127.0.0.1:3050 is started here)"
    fi
    need_root "starting the Firebird server"
    start_server
    if ! password_ok; then
      # The preseed only acts on a first install: set the password with the server stopped.
      stop_server "$started"
      if ! out="$(echo "create or alter user SYSDBA password '$password';" |
        "${as_root[@]}" isql-fb -q -user SYSDBA "$security_db" 2>&1)"; then
        fail "cannot set the SYSDBA password in $security_db: $out"
      fi
      start_server
      if ! password_ok; then
        stop_server "$started"
        fail "the server still refuses the SYSDBA password after setting it: $probe_out"
      fi
    fi
    echo "$started"
    ;;
  stop)
    if [[ -n "${2:-}" ]]; then
      need_root "stopping the Firebird server"
      stop_server "$2"
    fi
    ;;
  password)
    echo "$password"
    ;;
  *)
    echo "usage: $0 start | stop PID | password" >&2
    exit 2
    ;;
esac
