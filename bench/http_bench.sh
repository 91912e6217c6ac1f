#!/usr/bin/env bash
# Requests per second and CPU time per request of our HTTP(S) server against
# nginx doing the same work, side by side in one run, with wrk (-t2 -c64):
#   keep-alive 1 KiB / 1 MB      the bare HTTP server (bench/http_bench_server)
#                                against nginx serving the same file;
#   new connection 1 KiB         the same with "Connection: close";
#   static file (cache)          the morvanta program on a demo installation:
#                                a file of its content cache against nginx;
#   hello, signed in             the demo's native service "hello" with a
#                                signed-in user and its database connection,
#                                against an nginx "return 200" of the same
#                                body with its access log on (we journal
#                                every request too);
#   database down (503)          a second installation whose database refuses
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
#   ROWS: a pattern (grep -E) of the rows to run, by name (e.g. ROWS=greet).
# Runs from any folder. The runs alternate between the servers and the best
# of each counts (the most requests per second, the least CPU per request):
# the machines are shared and noise only takes requests away. CPU time is the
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
for tool in wrk nginx openssl curl isql-fb; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
for bin in "$server_bin" "$morvanta_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
ticks=$(getconf CLK_TCK)

tmp=$(mktemp -d)
# The database server's own user reaches the database folder through it.
chmod 0755 "$tmp"
pids=()
fb_pid=""
cleanup() {
  for inst in "$tmp/inst" "$tmp/down"; do
    [ -f "$inst/process.id" ] && "$inst/morvanta" stop >/dev/null 2>&1 || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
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

read -r our_http our_https nginx_http nginx_https mv_http mv_https down_http down_https \
  refused <<<"$(free_ports 9)"

# Two demo installations: one on the demo database, one whose database
# port refuses connections (nothing listens on it).
fb_pid=$("$root/scripts/firebird.sh" start)
fb_password=$("$root/scripts/firebird.sh" password)
for inst in "$tmp/inst" "$tmp/down"; do
  mkdir -p "$inst/htdocs"
  cp -R "$root/scripts/demo/htdocs/." "$inst/htdocs/"
  cp "$morvanta_bin" "$inst/morvanta"
  cp "$tmp/server.crt" "$tmp/server.key" "$inst/"
done
cp -R "$root/scripts/demo/htdocs/style" "$tmp/www/style"
# The demo's stylesheet, whatever it is called.
static_path=/style/$(ls "$root/scripts/demo/htdocs/style" | head -n 1)
printf '[System]\nPort=%s\nSSLPort=%s\nCertFile=server.crt\nKeyFile=server.key\n' \
  "$mv_http" "$mv_https" >"$tmp/inst/settings.ini"
MORVANTA_DEMO_DB="$tmp/db/BASE.FDB" "$root/scripts/demo/database.sh" "$tmp/inst" >/dev/null
printf '[System]\nPort=%s\nSSLPort=%s\nCertFile=server.crt\nKeyFile=server.key\n' \
  "$down_http" "$down_https" >"$tmp/down/settings.ini"
printf '[Databases]\nHost=127.0.0.1\nPort=%s\nDatabase=%s\nUser=SYSDBA\nPassword=%s\n' \
  "$refused" "$tmp/db/BASE.FDB" "$fb_password" >>"$tmp/down/settings.ini"
for inst in "$tmp/inst" "$tmp/down"; do
  (cd "$inst" && ./morvanta start >/dev/null)
done
for port in "$mv_http" "$mv_https" "$down_http" "$down_https"; do wait_port "$port"; done
mv_pid=$(tr -dc 0-9 <"$tmp/inst/process.id")
down_pid=$(tr -dc 0-9 <"$tmp/down/process.id")

# The demo user signed in over each scheme (each has its own cookies): they
# go with every service request. A sign-in is tried again while the ports
# are still opening.
sign_in() {
  local jar=$tmp/cookies-$1 port=$mv_http suffix=""
  [ "$1" = https ] && port=$mv_https suffix=s
  for _ in $(seq 100); do
    signed=$(curl -s --cacert "$tmp/ca.crt" -c "$jar" \
      -d 'user-name=demo&user-password=demo-Velistra-2026' "$1://127.0.0.1:$port/login")
    [ "$signed" = '{"result":true}' ] && break
    sleep 0.1
  done
  value() { awk -v name="$1" '(!/^#/ || /^#HttpOnly_/) && $6 == name { print $7 }' "$jar"; }
  echo "Cookie: _ctx$suffix=$(value "_ctx$suffix"); _crt$suffix=$(value "_crt$suffix")"
}
cookie_http=$(sign_in http)
cookie_https=$(sign_in https)
service_path="/webservice/app.demo/execute?action=hello&name=bench"
for scheme in http https; do
  cookie=$cookie_http port=$mv_http
  [ "$scheme" = https ] && cookie=$cookie_https port=$mv_https
  hello_body=$(curl -s --cacert "$tmp/ca.crt" -H "$cookie" "$scheme://127.0.0.1:$port$service_path")
  case "$hello_body" in
    *'"signedIn":"true"'*) ;;
    *) echo "the signed-in service over ${scheme^^} does not answer as expected: $hello_body" >&2
      exit 1 ;;
  esac
done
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

# nginx as packaged, with one worker per core and keep-alive without a
# request limit (our server has none either); its access log is on only
# where ours journals the request (the services).
# Its TLS is set to our policy: nginx 1.22 offers no TLS 1.3 by default, and
# a TLS 1.2 ticket resumption skips the key exchange TLS 1.3 always makes,
# so with the defaults the two servers would not do the same work.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
tls12_ciphers=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:\
ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:\
ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305
service_location="location = /webservice/app.demo/execute {
      access_log $tmp/nginx-access.log;
      default_type application/json;
      return 200 '${hello_body//\'/\\\'}';
    }"
cat >"$tmp/nginx.conf" <<CONF
$user_line
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx-temp/body;
  proxy_temp_path $tmp/nginx-temp/proxy;
  fastcgi_temp_path $tmp/nginx-temp/fastcgi;
  uwsgi_temp_path $tmp/nginx-temp/uwsgi;
  scgi_temp_path $tmp/nginx-temp/scgi;
  server {
    listen 127.0.0.1:$nginx_http backlog=4096;
    root $tmp/www;
    $service_location
  }
  server {
    listen 127.0.0.1:$nginx_https ssl backlog=4096;
    ssl_certificate $tmp/server.crt;
    ssl_certificate_key $tmp/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $tls12_ciphers;
    ssl_prefer_server_ciphers on;
    root $tmp/www;
    $service_location
  }
}
CONF

"$server_bin" "$our_http" >"$tmp/our-http.log" 2>&1 &
pids+=($!)
bench_http_pid=$!
"$server_bin" "$our_https" "$tmp/server.crt" "$tmp/server.key" >"$tmp/our-https.log" 2>&1 &
pids+=($!)
bench_https_pid=$!
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" -g 'daemon off;' &
pids+=($!)
nginx_pid=$!
for port in "$our_http" "$our_https" "$nginx_http" "$nginx_https"; do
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
  out=$(wrk "${args[@]}" "$url")
  after=$(cpu_ticks "$pid" "$tree")
  awk -v cpu=$((after - before)) -v hz="$ticks" '
    /requests in/ { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %.1f %d %d\n", rps, (n > 0 ? cpu * 1e6 / hz / n : 0), bad, n }' <<<"$out"
}

# Alternating runs; prints "best-rps least-cpu non-2xx requests" of each side:
# compare OUR_URL OUR_PID THEIR_URL THEIR_PID [HEADER]
compare() {
  local ours=$1 our_pid=$2 theirs=$3 their_pid=$4 header=${5:-}
  local a_tree=no b_tree=no
  [ "$our_pid" = "$nginx_pid" ] && a_tree=tree
  [ "$their_pid" = "$nginx_pid" ] && b_tree=tree
  local h=()
  [ -n "$header" ] && h=("$header")
  run "$ours" "$our_pid" "$a_tree" "${h[@]}" >/dev/null  # warm-up
  run "$theirs" "$their_pid" "$b_tree" "${h[@]}" >/dev/null
  local a=(0 1e9 0 0) b=(0 1e9 0 0) r
  for _ in $(seq "$rounds"); do
    read -r -a r <<<"$(run "$ours" "$our_pid" "$a_tree" "${h[@]}")"
    a=($(awk -v x="${a[*]}" -v y="${r[*]}" 'BEGIN { split(x, p); split(y, q);
      print (q[1] > p[1] ? q[1] : p[1]), (q[2] < p[2] ? q[2] : p[2]), p[3] + q[3], p[4] + q[4] }'))
    read -r -a r <<<"$(run "$theirs" "$their_pid" "$b_tree" "${h[@]}")"
    b=($(awk -v x="${b[*]}" -v y="${r[*]}" 'BEGIN { split(x, p); split(y, q);
      print (q[1] > p[1] ? q[1] : p[1]), (q[2] < p[2] ? q[2] : p[2]), p[3] + q[3], p[4] + q[4] }'))
  done
  echo "${a[*]} ${b[*]}"
}

echo "load average at the start: $(load)"
# name | path | header | rps goal HTTP:HTTPS | CPU goal | server | expected replies
rows=("keep-alive 1 KiB|/index.html||0.90|-|bench|2xx"
  "keep-alive 1 MB|/big||0.90|-|bench|2xx"
  "new connection 1 KiB|/index.html|Connection: close|0.90:0.80|1.00|bench|2xx"
  "static file (cache)|$static_path||1.00|-|morvanta|2xx"
  "hello, signed in|$service_path|cookie|0.50|1.30|morvanta|2xx"
  "database down (503)|$down_path||0.50|-|down|$down_expect")
table="$tmp/table"
: >"$table"
for row in "${rows[@]}"; do
  IFS='|' read -r name path header goal cpu_goal server expect <<<"$row"
  wanted "$name" || continue
  for scheme in http https; do
    case "$server" in
      bench) ours=$our_http our_pid=$bench_http_pid
        [ "$scheme" = https ] && ours=$our_https our_pid=$bench_https_pid ;;
      morvanta) ours=$mv_http our_pid=$mv_pid
        [ "$scheme" = https ] && ours=$mv_https ;;
      down) ours=$down_http our_pid=$down_pid
        [ "$scheme" = https ] && ours=$down_https ;;
    esac
    theirs=$nginx_http
    [ "$scheme" = https ] && theirs=$nginx_https
    sent=$header
    if [ "$header" = cookie ]; then
      sent=$cookie_http
      [ "$scheme" = https ] && sent=$cookie_https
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
    if (them == "nginx") printf "wrk -t2 -c64, best of %s runs of %ss each; CPU in microseconds per request\n", r, d
    else printf "\nthe script service against its native twin, on the same server\n"
    printf "%-24s %-5s %10s %10s %7s %6s %8s %8s %7s %6s %8s %-7s %s\n", "work", "proto",
      "ours r/s", them " r/s", "ratio", "goal", "ours CPU", them " CPU", "ratio", "goal",
      "non-2xx", "result", "load"
  }
  {
    ratio = $3 / ($4 > 0 ? $4 : 1); cpu = $6 / ($7 > 0 ? $7 : 1)
    # Every reply of the row must be of its kind: 2xx, or all 503.
    ok = ($12 == "503") ? ($9 == $10 && $10 > 0) : ($9 == 0 && $11 == 0)
    result = ok ? "ok" : "FAILED"
    if (ok && $5 != "-" && ratio < $5) result = "below"
    if (ok && $8 != "-" && cpu > $8) result = "below"
    printf "%-24s %-5s %10.0f %10.0f %6.2fx %6s %8.1f %8.1f %6.2fx %6s %8d %-7s %s\n", $1, $2, $3, $4,
      ratio, ($5 == "-" ? "-" : sprintf("%.2fx", $5)), $6, $7, cpu,
      ($8 == "-" ? "-" : sprintf("%.2fx", $8)), $9, result, $13
  }' "$2"
}
report nginx "$table"
report hello "$tmp/script-table"
cat <<'LEGEND'

ratio: ours against the yardstick, requests per second (higher is better); CPU ratio: ours over
theirs per request (lower is better, the goal is the most). non-2xx: our replies of another kind
over all rounds (the database-down row expects every reply to be its 503). result: FAILED when
replies were not what the row measures, "below" when a goal was missed. load: the 1, 5 and 15
minute load averages when the row began.
LEGEND
