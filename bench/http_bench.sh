#!/usr/bin/env bash
# Requests per second and CPU time per request of our HTTP(S) server against
# nginx doing the same work, side by side in one run, with wrk (-t2 -c64):
#   keep-alive 1 KiB / 1 MB      the bare HTTP server (bench/http_bench_server)
#                                against nginx serving the same file (for
#                                reference: no goal of its own);
#   new connection 1 KiB         the morvanta daemon on a demo installation,
#                                a file of its content cache asked with
#                                "Connection: close", against nginx serving
#                                the same file the same way;
#   static file (cache)          the daemon: a file of its content cache
#                                against nginx, keep-alive;
#   hello, logs off / on         the demo's native service "hello" with a
#                                signed-in user and its database connection,
#                                against an nginx "return 200" of the same
#                                body, on equal work: neither writes a line per
#                                request (LogHttpMessages off, access_log off),
#                                then both do (a second installation with
#                                LogHttpMessages on, nginx with its access_log);
#   database down (503)          a third installation whose database refuses
#                                connections, asked for the demo's script
#                                service "rows" that reads it: every reply is
#                                the 503 of a lost connection, against the
#                                same nginx location;
# then the demo's script service "greet" against its native twin "hello"
# (signed in, JSON). The database is the demo's school database, made for
# the run on the Firebird server the tests use (started here, and stopped at
# the end, when none runs).
#   bench/http_bench.sh [BUILD_DIR]   (default: the build folder beside bench/)
#   DURATION: seconds per run (default 3); ROUNDS: runs per server (default 3);
#   ROWS: a pattern (grep -E) of the rows to run, by name (e.g. ROWS=greet);
#   SERVER_CPUS, CLIENT_CPUS: CPU lists (taskset -c) for the servers and for
#   wrk (default: the first and the second half of the CPUs this runs on).
# Runs from any folder. Every server runs as its users run it: pinned to the
# same CPUs, each in a session of its own (the daemon detaches into one,
# nginx as a daemon too, the bare server under setsid), nginx with one worker
# per CPU it is given, sendfile and open_file_cache on. The runs take turns
# (ours, theirs, theirs, ours, ...) and the median run of each side by
# requests per second counts, with the CPU of that same run. CPU time is the
# server's user and system time from /proc (every nginx process), divided by
# the requests wrk made. A row whose replies are not all of the expected kind
# (2xx, or 503 for the database-down row) is marked FAILED. Everything it
# starts lives in a temporary folder and is stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir=${1:-$here/../build}
if [ ! -d "$build_dir" ]; then
  echo "no build folder $build_dir: build first (scripts/configure.sh && cmake --build build)" >&2
  exit 1
fi
build_dir=$(cd "$build_dir" && pwd)
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
only=${ROWS:-}
# Whether the row of that name runs.
wanted() { [ -z "$only" ] || grep -qE -- "$only" <<<"$1"; }
server_bin=$build_dir/bench/http_bench_server
morvanta_bin=$build_dir/server/morvanta
for tool in wrk nginx openssl curl isql-fb taskset setsid; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
for bin in "$server_bin" "$morvanta_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
ticks=$(getconf CLK_TCK)

# The servers on one half of the CPUs this runs on, wrk on the other; on a
# machine of fewer than four, all of them share every CPU.
read -r default_server_cpus default_client_cpus <<<"$(/usr/bin/python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
half = len(cpus) // 2
if len(cpus) < 4:
    both = ",".join(map(str, cpus))
    print(both, both)
else:
    print(",".join(map(str, cpus[:half])), ",".join(map(str, cpus[half:])))')"
server_cpus=${SERVER_CPUS:-$default_server_cpus}
client_cpus=${CLIENT_CPUS:-$default_client_cpus}
server_cpu_count=$(/usr/bin/python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    n += int(hi or lo) - int(lo) + 1
print(n)' "$server_cpus")

tmp=$(mktemp -d)
# The database server's own user reaches the database folder through it.
chmod 0755 "$tmp"
pids=()
fb_pid=""
nginx_pid=""
cleanup() {
  for inst in "$tmp/inst" "$tmp/logged" "$tmp/down"; do
    [ -f "$inst/process.id" ] && "$inst/morvanta" stop >/dev/null 2>&1 || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # nginx is no child of ours once it has detached: its master is waited for
  # by its pid until it has taken its workers down.
  if [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; then
    for _ in $(seq 100); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  [ -n "$fb_pid" ] && "$root/scripts/firebird.sh" stop "$fb_pid"
  [ -n "${KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

free_ports() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# A CA and a server certificate for 127.0.0.1, shared by both servers.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.crt" \
  -subj /CN=bench-ca -days 2 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/san.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" \
  -CAcreateserial -out "$tmp/server.crt" -days 2 -extfile "$tmp/san.ext" 2>/dev/null

mkdir -p "$tmp/www" "$tmp/nginx-temp"
head -c 1024 /dev/zero | tr '\0' x >"$tmp/www/index.html"
head -c 1000000 /dev/zero | tr '\0' y >"$tmp/www/big"

read -r our_http our_https nginx_http nginx_https nginx_log_http nginx_log_https mv_http mv_https \
  log_http log_https down_http down_https refused <<<"$(free_ports 13)"

# Three demo installations: one on the demo database, one on the same
# database that journals every request, one whose database port refuses
# connections (nothing listens on it). Each has the 1 KiB file in its
# content cache, as nginx has it in its root.
fb_pid=$("$root/scripts/firebird.sh" start)
fb_password=$("$root/scripts/firebird.sh" password)
for inst in "$tmp/inst" "$tmp/logged" "$tmp/down"; do
  mkdir -p "$inst/htdocs"
  cp -R "$root/scripts/demo/htdocs/." "$inst/htdocs/"
  cp "$tmp/www/index.html" "$inst/htdocs/style/bench-1k.css"
  cp "$morvanta_bin" "$inst/morvanta"
  cp "$tmp/server.crt" "$tmp/server.key" "$inst/"
done
cp -R "$root/scripts/demo/htdocs/style" "$tmp/www/style"
cp "$tmp/www/index.html" "$tmp/www/style/bench-1k.css"
# The demo's stylesheet, whatever it is called.
static_path=/style/$(ls "$root/scripts/demo/htdocs/style" | head -n 1)
system_section() { # http-port https-port log-messages
  printf '[System]\nPort=%s\nSSLPort=%s\nCertFile=server.crt\nKeyFile=server.key\n' "$1" "$2"
  printf 'LogHttpMessages=%s\n' "$3"
}
system_section "$mv_http" "$mv_https" 0 >"$tmp/inst/settings.ini"
MORVANTA_DEMO_DB="$tmp/db/BASE.FDB" "$root/scripts/demo/database.sh" "$tmp/inst" >/dev/null
{
  system_section "$log_http" "$log_https" 1
  sed -n '/^\[Databases\]/,$p' "$tmp/inst/settings.ini"
} >"$tmp/logged/settings.ini"
system_section "$down_http" "$down_https" 0 >"$tmp/down/settings.ini"
printf '[Databases]\nHost=127.0.0.1\nPort=%s\nDatabase=%s\nUser=SYSDBA\nPassword=%s\n' \
  "$refused" "$tmp/db/BASE.FDB" "$fb_password" >>"$tmp/down/settings.ini"
# Each daemon detaches into a session of its own and keeps the CPUs it was
# started on (its threads follow them).
for inst in "$tmp/inst" "$tmp/logged" "$tmp/down"; do
  (cd "$inst" && taskset -c "$server_cpus" ./morvanta start >/dev/null)
done
for port in "$mv_http" "$mv_https" "$log_http" "$log_https" "$down_http" "$down_https"; do
  wait_port "$port"
done
mv_pid=$(tr -dc 0-9 <"$tmp/inst/process.id")
log_pid=$(tr -dc 0-9 <"$tmp/logged/process.id")
down_pid=$(tr -dc 0-9 <"$tmp/down/process.id")

# The demo user signed in over each scheme of an installation (each has its
# own cookies and signing key): they go with every service request. A
# sign-in is tried again while the ports are still opening.
sign_in() { # scheme port jar-name
  local jar=$tmp/cookies-$3 suffix=""
  [ "$1" = https ] && suffix=s
  for _ in $(seq 100); do
    signed=$(curl -s --cacert "$tmp/ca.crt" -c "$jar" \
      -d 'user-name=demo&user-password=demo-Velistra-2026' "$1://127.0.0.1:$2/login")
    [ "$signed" = '{"result":true}' ] && break
    sleep 0.1
  done
  value() { awk -v name="$1" '(!/^#/ || /^#HttpOnly_/) && $6 == name { print $7 }' "$jar"; }
  echo "Cookie: _ctx$suffix=$(value "_ctx$suffix"); _crt$suffix=$(value "_crt$suffix")"
}
cookie_http=$(sign_in http "$mv_http" inst-http)
cookie_https=$(sign_in https "$mv_https" inst-https)
log_cookie_http=$(sign_in http "$log_http" logged-http)
log_cookie_https=$(sign_in https "$log_https" logged-https)
service_path="/webservice/app.demo/execute?action=hello&name=bench"
for check in "http $mv_http $cookie_http" "https $mv_https $cookie_https" \
  "http $log_http $log_cookie_http" "https $log_https $log_cookie_https"; do
  read -r scheme port cookie <<<"$check"
  hello_body=$(curl -s --cacert "$tmp/ca.crt" -H "$cookie" "$scheme://127.0.0.1:$port$service_path")
  case "$hello_body" in
    *'"signedIn":"true"'*) ;;
    *) echo "the signed-in service over ${scheme^^} on port $port does not answer as expected:" \
      "$hello_body" >&2
      exit 1 ;;
  esac
done
# The file of the content cache, as the new-connection row asks for it.
got=$(curl -s -H 'Connection: close' "http://127.0.0.1:$mv_http/style/bench-1k.css")
if [ "$got" != "$(cat "$tmp/www/index.html")" ]; then
  echo "the daemon does not serve /style/bench-1k.css as it is: $(head -c 300 <<<"$got")" >&2
  exit 1
fi
# A service that reads the database (the script "rows"): without it, 503.
down_path="/webservice/app.demo/execute?action=rows"
down_status=$(curl -s -o "$tmp/down-body" -w '%{http_code}' "http://127.0.0.1:$down_http$down_path")
# wrk counts replies that are not 2xx, not which: the row counts as failed
# when this one is not the 503.
down_expect=503
if [ "$down_status" != 503 ]; then
  echo "the installation without its database answers $down_status, not 503:" \
    "$(head -c 300 "$tmp/down-body")" >&2
  down_expect="503 (got $down_status)"
fi

# nginx as its users run it: a daemon in its own session, one worker per
# CPU it is given, sendfile and an open file cache, keep-alive without a
# request limit (our server has none either). Its access log is off where
# ours journals nothing per request, and on in the servers that stand
# against the installation with LogHttpMessages on.
# Its TLS is set to our policy: nginx 1.22 offers no TLS 1.3 by default, and
# a TLS 1.2 ticket resumption skips the key exchange TLS 1.3 always makes,
# so with the defaults the two servers would not do the same work.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
tls12_ciphers=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:\
ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:\
ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305
service_location() { # access_log argument
  echo "location = /webservice/app.demo/execute {
      access_log $1;
      default_type application/json;
      return 200 '${hello_body//\'/\\\'}';
    }"
}
nginx_server() { # port ssl? access_log
  local tls=""
  [ "$2" = ssl ] && tls="ssl_certificate $tmp/server.crt;
    ssl_certificate_key $tmp/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $tls12_ciphers;
    ssl_prefer_server_ciphers on;"
  echo "server {
    listen 127.0.0.1:$1 ${2#plain} backlog=4096;
    $tls
    root $tmp/www;
    $(service_location "$3")
  }"
}
cat >"$tmp/nginx.conf" <<CONF
$user_line
worker_processes $server_cpu_count;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx-temp/body;
  proxy_temp_path $tmp/nginx-temp/proxy;
  fastcgi_temp_path $tmp/nginx-temp/fastcgi;
  uwsgi_temp_path $tmp/nginx-temp/uwsgi;
  scgi_temp_path $tmp/nginx-temp/scgi;
  $(nginx_server "$nginx_http" plain off)
  $(nginx_server "$nginx_https" ssl off)
  $(nginx_server "$nginx_log_http" plain "$tmp/nginx-access.log")
  $(nginx_server "$nginx_log_https" ssl "$tmp/nginx-access.log")
}
CONF

setsid taskset -c "$server_cpus" "$server_bin" "$our_http" >"$tmp/our-http.log" 2>&1 &
pids+=($!)
bench_http_pid=$!
setsid taskset -c "$server_cpus" "$server_bin" "$our_https" "$tmp/server.crt" "$tmp/server.key" \
  >"$tmp/our-https.log" 2>&1 &
pids+=($!)
bench_https_pid=$!
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log"
for _ in $(seq 100); do
  [ -s "$tmp/nginx.pid" ] && break
  sleep 0.1
done
nginx_pid=$(tr -dc 0-9 <"$tmp/nginx.pid")
for port in "$our_http" "$our_https" "$nginx_http" "$nginx_https" "$nginx_log_http" \
  "$nginx_log_https"; do
  wait_port "$port"
done

# CPU ticks (user + system) used so far by a process and, with "tree", by
# its children too (nginx's workers).
cpu_ticks() {
  local pids_of=$1
  [ "${2:-}" = tree ] && pids_of="$1 $(cat "/proc/$1/task/"*/children 2>/dev/null)"
  local sum=0 pid
  for pid in $pids_of; do
    sum=$((sum + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$sum"
}

# One wrk run: "requests/s cpu-us/request non-2xx requests"
# run URL PID TREE [HEADER...]
run() {
  local url=$1 pid=$2 tree=$3
  shift 3
  local args=(-t2 -c64 -d"${duration}s")
  for header in "$@"; do args+=(-H "$header"); done
  local before after out
  before=$(cpu_ticks "$pid" "$tree")
  out=$(taskset -c "$client_cpus" wrk "${args[@]}" "$url")
  after=$(cpu_ticks "$pid" "$tree")
  awk -v cpu=$((after - before)) -v hz="$ticks" '
    /requests in/ { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %.1f %d %d\n", rps, (n > 0 ? cpu * 1e6 / hz / n : 0), bad, n }' <<<"$out"
}

# The median run of a side by requests/s, "rps cpu" of that one run, and the
# non-2xx replies and requests over all its runs: median RUN-FILE
median() {
  local count
  count=$(wc -l <"$1")
  sort -n -k1,1 "$1" | sed -n "$((count / 2 + 1))p" | cut -d' ' -f1-2 | tr '\n' ' '
  awk '{ bad += $3; n += $4 } END { printf "%d %d\n", bad, n }' "$1"
}

# Runs in turns (ours, theirs, theirs, ours, ...) after a warm-up of each;
# prints "rps cpu non-2xx requests" of each side's median run:
# compare OUR_URL OUR_PID THEIR_URL THEIR_PID [HEADER] [THEIR_HEADER]
compare() {
  local ours=$1 our_pid=$2 theirs=$3 their_pid=$4 header=${5:-} their_header=${6:-${5:-}}
  local a_tree=no b_tree=no
  [ "$our_pid" = "$nginx_pid" ] && a_tree=tree
  [ "$their_pid" = "$nginx_pid" ] && b_tree=tree
  local h=() th=()
  [ -n "$header" ] && h=("$header")
  [ -n "$their_header" ] && th=("$their_header")
  run "$ours" "$our_pid" "$a_tree" "${h[@]}" >/dev/null  # warm-up
  run "$theirs" "$their_pid" "$b_tree" "${th[@]}" >/dev/null
  : >"$tmp/runs-ours"
  : >"$tmp/runs-theirs"
  local i
  for i in $(seq 0 $((2 * rounds - 1))); do
    case $((i % 4)) in
      0 | 3) run "$ours" "$our_pid" "$a_tree" "${h[@]}" >>"$tmp/runs-ours" ;;
      *) run "$theirs" "$their_pid" "$b_tree" "${th[@]}" >>"$tmp/runs-theirs" ;;
    esac
  done
  echo "$(median "$tmp/runs-ours") $(median "$tmp/runs-theirs")"
}

echo "load average at the start: $(load)"
echo "servers on CPUs $server_cpus (nginx: $server_cpu_count workers), wrk on CPUs $client_cpus"
# name | path | header | rps goal HTTP:HTTPS | CPU goal | server | expected replies
rows=("keep-alive 1 KiB|/index.html||-|-|bench|2xx"
  "keep-alive 1 MB|/big||-|-|bench|2xx"
  "new connection 1 KiB|/style/bench-1k.css|Connection: close|0.90:0.80|1.00|morvanta|2xx"
  "static file (cache)|$static_path||1.00|-|morvanta|2xx"
  "hello, logs off|$service_path|cookie|1.00|-|morvanta|2xx"
  "hello, logs on|$service_path|cookie|1.00|-|logged|2xx"
  "database down (503)|$down_path||0.50|-|down|$down_expect")
table="$tmp/table"
: >"$table"
for row in "${rows[@]}"; do
  IFS='|' read -r name path header goal cpu_goal server expect <<<"$row"
  wanted "$name" || continue
  for scheme in http https; do
    theirs=$nginx_http
    [ "$scheme" = https ] && theirs=$nginx_https
    case "$server" in
      bench) ours=$our_http our_pid=$bench_http_pid
        [ "$scheme" = https ] && ours=$our_https our_pid=$bench_https_pid ;;
      morvanta) ours=$mv_http our_pid=$mv_pid
        [ "$scheme" = https ] && ours=$mv_https ;;
      logged) ours=$log_http our_pid=$log_pid theirs=$nginx_log_http
        [ "$scheme" = https ] && ours=$log_https theirs=$nginx_log_https ;;
      down) ours=$down_http our_pid=$down_pid
        [ "$scheme" = https ] && ours=$down_https ;;
    esac
    sent=$header
    if [ "$header" = cookie ]; then
      sent=$cookie_http
      [ "$scheme" = https ] && sent=$cookie_https
      if [ "$server" = logged ]; then
        sent=$log_cookie_http
        [ "$scheme" = https ] && sent=$log_cookie_https
      fi
    fi
    at_load=$(load)
    read -r a_rps a_cpu a_bad a_n b_rps b_cpu b_bad b_n <<<"$(compare \
      "$scheme://127.0.0.1:$ours$path" "$our_pid" "$scheme://127.0.0.1:$theirs$path" "$nginx_pid" \
      "$sent")"
    g=${goal%%:*}
    [ "$scheme" = https ] && g=${goal##*:}
    printf '%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n' "$name" "${scheme^^}" "$a_rps" "$b_rps" "$g" \
      "$a_cpu" "$b_cpu" "$cpu_goal" "$a_bad" "$a_n" "$b_bad" "$expect" "$at_load" >>"$table"
  done
done

# The script service against the native handler giving the same answer.
script_path="/webservice/app.demo/execute?action=greet&name=bench"
: >"$tmp/script-table"
for scheme in http https; do
  wanted "greet (script) / hello" || break
  port=$mv_http cookie=$cookie_http
  [ "$scheme" = https ] && port=$mv_https cookie=$cookie_https
  at_load=$(load)
  read -r a_rps a_cpu a_bad a_n b_rps b_cpu b_bad b_n <<<"$(compare \
    "$scheme://127.0.0.1:$port$script_path" "$mv_pid" "$scheme://127.0.0.1:$port$service_path" \
    "$mv_pid" "$cookie")"
  printf '%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n' "greet (script) / hello" "${scheme^^}" \
    "$a_rps" "$b_rps" 0.90 "$a_cpu" "$b_cpu" - "$a_bad" "$a_n" "$b_bad" 2xx "$at_load" \
    >>"$tmp/script-table"
done

report() {
  awk -F'|' -v d="$duration" -v r="$rounds" -v them="$1" '
  BEGIN {
    if (them == "nginx") printf "wrk -t2 -c64, %ss runs in turns, the median run of %s each; CPU in microseconds per request\n", d, r
    else printf "\nthe script service against its native twin, on the same server\n"
    printf "%-24s %-5s %10s %10s %7s %7s %8s %8s %9s %7s %8s %-7s %s\n", "work", "proto",
      "ours r/s", them " r/s", "ratio", "goal", "ours CPU", them " CPU", "cpu-ratio", "goal",
      "non-2xx", "result", "load"
  }
  {
    ratio = $3 / ($4 > 0 ? $4 : 1); cpu = $6 / ($7 > 0 ? $7 : 1)
    # Every reply of the row must be of its kind: 2xx, or all 503.
    ok = ($12 == "503") ? ($9 == $10 && $10 > 0) : ($9 == 0 && $11 == 0)
    result = ok ? "ok" : "FAILED"
    if (ok && $5 != "-" && ratio < $5) result = "below"
    if (ok && $8 != "-" && cpu > $8) result = "below"
    printf "%-24s %-5s %10.0f %10.0f %6.2fx %7s %8.1f %8.1f %8.2fx %7s %8d %-7s %s\n", $1, $2, $3, $4,
      ratio, ($5 == "-" ? "-" : sprintf(">=%.2fx", $5)), $6, $7, cpu,
      ($8 == "-" ? "-" : sprintf("<=%.2fx", $8)), $9, result, $13
  }' "$2"
}
report nginx "$table"
report hello "$tmp/script-table"
cat <<'LEGEND'

ratio: ours against the yardstick, requests per second (higher is better); cpu-ratio: ours over
theirs per request, from the same runs (lower is better, the goal is the most). non-2xx: our
replies of another kind over all rounds (the database-down row expects every reply to be its 503).
result: FAILED when replies were not what the row measures, "below" when a goal was missed. load:
the 1, 5 and 15 minute load averages when the row began. The keep-alive 1 KiB and 1 MB rows are
the bare server, for reference.
LEGEND
