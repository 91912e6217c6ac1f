#!/usr/bin/env bash
# Makes sure a Firebird server listens on MORVANTA_FB_HOST:MORVANTA_FB_PORT
# (127.0.0.1:3050 when unset) and accepts SYSDBA with the tests' password;
# stops only a server it started. It starts only the local default server.
#   scripts/firebird.sh start      starts one when nothing listens and prints its
#                                  pid (prints nothing when a server already runs)
#   scripts/firebird.sh stop PID   stops that server (TERM, then KILL after 10 s),
#                                  unless other clients are still attached to it
#   scripts/firebird.sh check      checks that the server answers within 10 s and
#                                  accepts the password (the tests' database fixture
#                                  runs it once per process)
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

# A server that works answers a request at once; one that listens but never
# answers would hold every database test for minutes.
answer_seconds=10

# The process listening on the port, when this machine shows it ("" if not).
listener_pid() {
  ss -Hltnp "sport = :$port" 2>/dev/null | sed -n -E 's/.*pid=([0-9]+).*/\1/p' | head -n 1
}

hung_message() {
  local pid server="the Firebird server on $host:$port" restart
  pid="$(listener_pid)"
  [[ -n "$pid" ]] && server+=" (pid $pid)"
  if [[ "$host" != 127.0.0.1 && "$host" != localhost ]]; then
    restart="restart it on its machine"
  elif [[ -d /run/systemd/system ]]; then
    restart="restart it: sudo systemctl restart firebird3.0"
  else
    restart="restart it: sudo kill -KILL ${pid:-<its pid>}, then scripts/firebird.sh start"
  fi
  echo "$server accepts connections but does not answer within $answer_seconds s (hung); $restart"
}

# A missing file answers "I/O error" only after the password was accepted.
# Returns 2 when the server gives no answer in time.
probe_out=""
password_ok() {
  local status=0
  probe_out="$(echo "quit;" | timeout -k 1 "$answer_seconds" isql-fb -q -user SYSDBA \
    -password "$password" "$host/$port:/nonexistent/morvanta-probe.fdb" 2>&1)" || status=$?
  ((status == 124 || status == 137)) && return 2
  [[ "$probe_out" != *"user name and password are not defined"* ]]
}

# Fails with the cause unless the listening server answers and takes the password.
check_answer() {
  local status=0
  password_ok || status=$?
  ((status == 2)) && fail "$(hung_message)"
  ((status == 0)) || fail "a server runs on $host:$port but refuses SYSDBA with the tests' password" \
    "(set MORVANTA_FB_PASSWORD to its password): $probe_out"
}

# Established connections to the server's port: its clients.
attached_clients() {
  local hex
  printf -v hex '%04X' "$port"
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v p=":$hex" '$4 == "01" && substr($2, length($2) - 4) == p' | wc -l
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
  local clients
  clients="$(attached_clients)"
  if ((clients > 0)); then
    echo "firebird.sh: the Firebird server (pid $pid) keeps running: other clients are" \
      "attached to it ($clients connections)" >&2
    return 0
  fi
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
      check_answer
      exit 0
    fi
    if [[ "$host:$port" != "127.0.0.1:3050" ]]; then
      fail "no server listens on $host:$port (only 127.0.0.1:3050 is started here)"
    fi
    need_root "starting the Firebird server"
    start_server
    status=0
    password_ok || status=$?
    if ((status == 2)); then
      message="$(hung_message)"
      stop_server "$started"
      fail "$message"
    fi
    if ((status != 0)); then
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
  check)
    command -v isql-fb >/dev/null || fail "isql-fb is missing (package firebird3.0-utils)"
    listening || fail "no Firebird server listens on $host:$port (scripts/firebird.sh start" \
      "starts the local one)"
    check_answer
    ;;
  password)
    echo "$password"
    ;;
  *)
    echo "usage: $0 start | stop PID | check | password" >&2
    exit 2
    ;;
esac
