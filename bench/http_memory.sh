#!/usr/bin/env bash
# Memory per connection of our HTTP server beside nginx's, in one run:
# N connections of each kind are opened against each server and its
# resident set (nginx: master and worker) is read from /proc before, while
# they are open, and 10 s after they closed; each kind is measured on servers
# started for it.
#   plain      an HTTP connection idle after one request
#   tls-idle   an HTTPS connection idle after its handshake and one request
#   tls-silent an HTTPS connection that has sent nothing yet
#   tls-hello  an HTTPS connection stalled after its ClientHello
# Prints KiB per connection and the resident set after the burst as a share
# of the one before.
#   bench/http_memory.sh [BUILD_DIR]   (N=2000 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
server_bin=$build_dir/bench/http_bench_server
n=${N:-2000}
[ -x "$server_bin" ] || { echo "missing $server_bin: build first" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

read -r our_http our_https nginx_http nginx_https <<<"$(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))')"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/server.key" -out "$tmp/server.crt" \
  -subj /CN=127.0.0.1 -days 1 2>/dev/null
mkdir -p "$tmp/www" "$tmp/nginx-temp"
head -c 1024 /dev/zero | tr '\0' x >"$tmp/www/index.html"

# One worker: its resident set holds every connection.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$tmp/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections $((n * 2 + 100)); }
worker_rlimit_nofile $((n * 2 + 200));
http {
  access_log off;
  keepalive_timeout 600;
  client_header_timeout 600s;
  client_body_temp_path $tmp/nginx-temp/body;
  proxy_temp_path $tmp/nginx-temp/proxy;
  fastcgi_temp_path $tmp/nginx-temp/fastcgi;
  uwsgi_temp_path $tmp/nginx-temp/uwsgi;
  scgi_temp_path $tmp/nginx-temp/scgi;
  server {
    listen 127.0.0.1:$nginx_http backlog=4096;
    root $tmp/www;
  }
  server {
    listen 127.0.0.1:$nginx_https ssl backlog=4096;
    ssl_certificate $tmp/server.crt;
    ssl_certificate_key $tmp/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $tmp/www;
  }
}
CONF

# Fresh servers for each kind of connection: memory a server kept from an
# earlier burst would hold the next one's connections unseen.
start_servers() {
  "$server_bin" "$our_http" >>"$tmp/our-http.log" 2>&1 &
  our_http_pid=$!
  "$server_bin" "$our_https" "$tmp/server.crt" "$tmp/server.key" >>"$tmp/our-https.log" 2>&1 &
  our_https_pid=$!
  "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" -g 'daemon off;' &
  nginx_pid=$!
  pids=("$our_http_pid" "$our_https_pid" "$nginx_pid")
  sleep 1
}
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $n connections of each kind"
for kind in plain tls-idle tls-silent tls-hello; do
start_servers
/usr/bin/python3 - "$n" "$our_http_pid" "$our_https_pid" "$nginx_pid" \
  "$our_http" "$our_https" "$nginx_http" "$nginx_https" "$kind" <<'PY'
import os, socket, ssl, sys, time
n = int(sys.argv[1])
our_http_pid, our_https_pid, nginx_pid = map(int, sys.argv[2:5])
our_http, our_https, nginx_http, nginx_https = map(int, sys.argv[5:9])
only = sys.argv[9]

def tree(pid):
    pids = [pid]
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        pids.append(int(p))
            except OSError:
                pass
    return pids

def rss(pid):
    total = 0
    for p in tree(pid):
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total  # KiB

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
request = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

def read_reply(s):
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 1024:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk

def open_one(kind, port):
    s = socket.create_connection(("127.0.0.1", port))
    if kind == "plain":
        s.sendall(request)
        read_reply(s)
        return s
    if kind == "tls-silent":
        return s
    if kind == "tls-idle":
        t = ctx.wrap_socket(s)
        t.sendall(request)
        read_reply(t)
        return t
    # A ClientHello, and nothing after it.
    out, inc = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s.sendall(out.read())
    return (s, obj)

for kind, ours, theirs in (("plain", (our_http_pid, our_http), (nginx_pid, nginx_http)),
                           ("tls-idle", (our_https_pid, our_https), (nginx_pid, nginx_https)),
                           ("tls-silent", (our_https_pid, our_https), (nginx_pid, nginx_https)),
                           ("tls-hello", (our_https_pid, our_https), (nginx_pid, nginx_https))):
    if kind != only:
        continue
    line = [kind]
    for name, (pid, port) in (("ours", ours), ("nginx", theirs)):
        before = rss(pid)
        conns = [open_one(kind, port) for _ in range(n)]
        time.sleep(2)
        during = rss(pid)
        del conns
        time.sleep(10)
        after = rss(pid)
        line.append(f"{name} {(during - before) / n:.1f} KiB/conn "
                    f"(rss {before // 1024}->{during // 1024}->{after // 1024} MiB, "
                    f"after/before {after / before:.2f})")
    print("  ".join(line), flush=True)
PY
stop_servers
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
