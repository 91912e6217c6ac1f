#!/usr/bin/env bash
# Makes sure a Firebird server listens on MORVANTA_FB_HOST:MORVANTA_FB_PORT
# (127.0.0.1:3050 when unset) and accepts SYSDBA with the tests' password;
# stops only a server it started. It starts only the local default server.
#   scripts/firebird.sh start      starts one when nothing listens and prints its
#                                  pid (prints nothing when a server already runs)
#   scripts/firebird.sh stop PID   stops that server: TERM, then KILL after 10 s
#   scripts/firebird.sh password   prints the SYSDBA password the tests use
# The password is MORVANTA_FB_PASSWORD, or masterkey when unset.
set -euo pipefail

password="${MORVANTA_FB_PASSWORD:-masterkey}"
host="${MORVANTA_FB_HOST:-127.0.0.1}"
port="${MORVANTA_FB_PORT:-3050}"
security_db=/var/lib/firebird/3.0/system/security3.fdb

listening() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

# A missing file answers "I/O error" only after the password was accepted.
password_ok() {
  local out
  out="$(echo "quit;" | isql-fb -q -user SYSDBA -password "$password" \
    "$host/$port:/nonexistent/morvanta-probe.fdb" 2>&1 || true)"
  [[ "$out" != *"user name and password are not defined"* ]]
}

alive() {
  [[ -r "/proc/$1/status" ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"
}

start_server() {
  install -d -o firebird -g firebird -m 0770 /run/firebird3.0 /var/log/firebird
  setsid setpriv --reuid=firebird --regid=firebird --init-groups /usr/sbin/firebird \
    </dev/null >/dev/null 2>&1 &
  started=$!
  for _ in $(seq 1 100); do
    listening && return 0
    sleep 0.1
  done
  echo "firebird.sh: the server did not start; see /var/log/firebird/firebird3.0.log" >&2
  return 1
}

stop_server() {
  local pid="$1"
  # Only the server this script started, never one that someone else runs.
  [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == /usr/sbin/firebird ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case "${1:-}" in
  start)
    if listening; then
      password_ok && exit 0
      echo "firebird.sh: a server runs on $host:$port but refuses SYSDBA with the tests' password" >&2
      exit 1
    fi
    if [[ "$host:$port" != "127.0.0.1:3050" ]]; then
      echo "firebird.sh: no server listens on $host:$port (only 127.0.0.1:3050 is started here)" >&2
      exit 1
    fi
    start_server
    if ! password_ok; then
      # The preseed only acts on a first install: set the password with the server stopped.
      stop_server "$started"
      echo "create or alter user SYSDBA password '$password';" |
        isql-fb -q -user SYSDBA "$security_db" >&2
      start_server
      if ! password_ok; then
        echo "firebird.sh: cannot set the SYSDBA password" >&2
        stop_server "$started"
        exit 1
      fi
    fi
    echo "$started"
    ;;
  stop)
    [[ -n "${2:-}" ]] && stop_server "$2"
    ;;
  password)
    echo "$password"
    ;;
  *)
    echo "usage: $0 start | stop PID | password" >&2
    exit 2
    ;;
esac
