#!/usr/bin/env bash
# Requests per second of our HTTP(S) server against nginx serving the same
# bodies, side by side in one run, with wrk (-t2 -c64):
#   keep-alive, 1 KiB and 1 MB bodies, HTTP and HTTPS;
#   a new connection per request (Connection: close), 1 KiB, HTTP and HTTPS;
#   the morvanta program on a demo installation: a static file from its
#   content cache against nginx serving the same file, and the demo web
#   service against an nginx "return 200" location (keep-alive);
#   then the demo's script service "greet" against the same answer from its
#   native handler "hello", on the morvanta program (JSON, keep-alive).
#   bench/http_bench.sh [BUILD_DIR]   (default: the build folder beside bench/)
#   DURATION: seconds per run (default 3); ROUNDS: runs per server (default 3).
# Runs from any folder. The runs alternate between the servers and the best
# of each counts: the machines are shared and noise only takes requests away.
# Everything it starts lives in a temporary folder and is stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
server_bin=$build_dir/bench/http_bench_server
morvanta_bin=$build_dir/server/morvanta
for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
for bin in "$server_bin" "$morvanta_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
pids=()
cleanup() {
  [ -f "$tmp/inst/process.id" ] && "$tmp/inst/morvanta" stop >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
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

# The demo installation's files, served by both.
mkdir -p "$tmp/inst/htdocs"
cp -R "$here/../scripts/demo/htdocs/." "$tmp/inst/htdocs/"
cp -R "$here/../scripts/demo/htdocs/style" "$tmp/www/style"

read -r our_http our_https nginx_http nginx_https mv_http mv_https <<<"$(free_ports 6)"

# nginx as packaged, with one worker per core and keep-alive without a
# request limit (our server has none either); logs off as ours keeps none.
# Its TLS is set to our policy: nginx 1.22 offers no TLS 1.3 by default, and
# a TLS 1.2 ticket resumption skips the key exchange TLS 1.3 always makes,
# so with the defaults the two servers would not do the same work.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
tls12_ciphers=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:\
ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:\
ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305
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
    location = /webservice/app.demo/execute { return 200 '{"message":"hello"}'; }
  }
  server {
    listen 127.0.0.1:$nginx_https ssl backlog=4096;
    ssl_certificate $tmp/server.crt;
    ssl_certificate_key $tmp/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $tls12_ciphers;
    ssl_prefer_server_ciphers on;
    root $tmp/www;
    location = /webservice/app.demo/execute { return 200 '{"message":"hello"}'; }
  }
}
CONF

"$server_bin" "$our_http" >"$tmp/our-http.log" 2>&1 &
pids+=($!)
"$server_bin" "$our_https" "$tmp/server.crt" "$tmp/server.key" >"$tmp/our-https.log" 2>&1 &
pids+=($!)
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" -g 'daemon off;' &
pids+=($!)
cp "$morvanta_bin" "$tmp/inst/morvanta"
cp "$tmp/server.crt" "$tmp/server.key" "$tmp/inst/"
printf '[System]\nPort=%s\nSSLPort=%s\nCertFile=server.crt\nKeyFile=server.key\n' \
  "$mv_http" "$mv_https" >"$tmp/inst/settings.ini"
(cd "$tmp/inst" && ./morvanta start >/dev/null)
for port in "$our_http" "$our_https" "$nginx_http" "$nginx_https" "$mv_http" "$mv_https"; do
  wait_port "$port"
done

# Requests per second of one wrk run: rps URL [HEADER]
rps() {
  local args=(-t2 -c64 -d"${duration}s")
  [ -n "${2:-}" ] && args+=(-H "$2")
  wrk "${args[@]}" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

# name, path, header, goal, server (bench: the bare server; morvanta: the program)
rows=("keep-alive 1 KiB|/index.html||0.90|bench"
  "keep-alive 1 MB|/big||0.90|bench"
  "new connection 1 KiB|/index.html|Connection: close|0.80:0.70|bench"
  "static file (cache)|/style/demo.css||0.90|morvanta"
  "demo service|/webservice/app.demo/execute?action=hello||-|morvanta")
table="$tmp/table"
: >"$table"
for row in "${rows[@]}"; do
  IFS='|' read -r name path header goal server <<<"$row"
  for scheme in http https; do
    if [ "$scheme" = http ]; then ours=$our_http theirs=$nginx_http; else ours=$our_https theirs=$nginx_https; fi
    if [ "$server" = morvanta ]; then
      ours=$mv_http
      [ "$scheme" = https ] && ours=$mv_https
    fi
    our_url="$scheme://127.0.0.1:$ours$path"
    their_url="$scheme://127.0.0.1:$theirs$path"
    rps "$our_url" "$header" >/dev/null  # warm-up
    rps "$their_url" "$header" >/dev/null
    a=0 b=0
    for _ in $(seq "$rounds"); do
      a=$(best "$a" "$(rps "$our_url" "$header")")
      b=$(best "$b" "$(rps "$their_url" "$header")")
    done
    g=${goal%%:*}
    [ "$scheme" = https ] && g=${goal##*:}
    printf '%s|%s|%s|%s|%s\n' "$name" "${scheme^^}" "$a" "$b" "$g" >>"$table"
  done
done

awk -F'|' -v d="$duration" -v r="$rounds" 'BEGIN {
  printf "wrk -t2 -c64, best of %s runs of %ss each\n", r, d
  printf "%-22s %-6s %12s %12s %7s %6s\n", "work", "proto", "ours req/s", "nginx req/s", "ratio", "goal"
}
{ printf "%-22s %-6s %12.0f %12.0f %6.2fx %6s\n", $1, $2, $3, $4, $3 / $4, ($5 == "-" ? "-" : sprintf("%.2fx", $5)) }' "$table"

# The script service against the native handler giving the same answer.
for scheme in http https; do
  port=$mv_http
  [ "$scheme" = https ] && port=$mv_https
  native="$scheme://127.0.0.1:$port/webservice/app.demo/execute?action=hello&name=bench"
  script="$scheme://127.0.0.1:$port/webservice/app.demo/execute?action=greet&name=bench"
  rps "$script" >/dev/null  # warm-up (the first request compiles the script)
  rps "$native" >/dev/null
  a=0 b=0
  for _ in $(seq "$rounds"); do
    a=$(best "$a" "$(rps "$script")")
    b=$(best "$b" "$(rps "$native")")
  done
  printf '%s|%s|%s|%s\n' "script .ds (JSON)" "${scheme^^}" "$a" "$b" >>"$tmp/script-table"
done
awk -F'|' 'BEGIN {
  printf "\n%-22s %-6s %12s %12s %7s %6s\n", "work", "proto", "script req/s", "native req/s", "ratio", "goal"
}
{ printf "%-22s %-6s %12.0f %12.0f %6.2fx %6s\n", $1, $2, $3, $4, $3 / $4, "0.50x" }' "$tmp/script-table"
