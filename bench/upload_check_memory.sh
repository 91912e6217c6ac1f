#!/usr/bin/env bash
# Memory of the daemon while anonymous exam uploads (sync_post) are checked:
# N bodies of MIB MiB each are posted at once and the daemon's resident set
# is sampled from /proc until the answers are in and a few seconds after
# (a body the check lets through is queued and its job runs meanwhile).
# Each kind of body is posted to a daemon started for it:
#   wrong-key  content.xml under another password
#   bad-crc    content.xml under the container password, its stated CRC bent
#   padded     a small content.xml, then data up to the size before the
#              central directory
# With OLD=path/to/another/morvanta the same runs go to that binary too and
# the table compares the two (growth of ours over the other's: lower is
# better).
#   bench/upload_check_memory.sh [BUILD_DIR]   (N=4 MIB=200 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
ours=$build_dir/server/morvanta
old=${OLD:-}
n=${N:-4}
mib=${MIB:-200}
phrase=Exam-Containers-24-chars
[ -x "$ours" ] || { echo "missing $ours: build first" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 0711 "$tmp"  # the database server reaches its folder inside
cleanup() {
  for dir in "$tmp"/inst-*; do
    [ -f "$dir/process.id" ] && (cd "$dir" && ./morvanta stop >/dev/null 2>&1) || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The database the daemon's connection pool opens (the check needs none).
install -d -o firebird -g firebird -m 0770 "$tmp/db"
echo "create database '127.0.0.1/3050:$tmp/db/bench.fdb' user 'SYSDBA' password 'masterkey'
  page_size 16384 default character set UTF8;" | isql-fb -q

password=$(printf %s "$phrase" | md5sum | cut -c1-32)
echo "making $n x $mib MiB bodies ..." >&2
/usr/bin/python3 - "$tmp" "$mib" "$password" <<'EOF'
import base64, os, struct, subprocess, sys, zlib
tmp, mib, password = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# Base64 text deflates to about three quarters of its length.
size = mib * 1024 * 1024 * 4 // 3
with open(f"{tmp}/content.xml", "wb") as f:
    f.write(b"<package><filler>")
    left = size
    while left > 0:
        chunk = base64.b64encode(os.urandom(min(left, 1 << 24) * 3 // 4))
        f.write(chunk)
        left -= len(chunk)
    f.write(b"</filler></package>")
def zipped(name, key, source):
    subprocess.run(["zip", "-q", "-j", "-P", key, f"{tmp}/{name}", source], check=True)
    return open(f"{tmp}/{name}", "rb").read()
def central(z):
    end = len(z) - 22
    assert z[end:end + 4] == b"PK\5\6"
    return end, struct.unpack_from("<I", z, end + 16)[0]
wrong = zipped("wrong-key.zip", "not-the-password", f"{tmp}/content.xml")
good = bytearray(zipped("good.zip", password, f"{tmp}/content.xml"))
end, cd = central(good)
good[cd + 17] ^= 1  # the stated CRC's second byte: the check byte still passes
open(f"{tmp}/bad-crc.zip", "wb").write(good)
os.makedirs(f"{tmp}/small")
with open(f"{tmp}/small/content.xml", "wb") as f:
    f.write(b"<package/>")
small = zipped("small.zip", password, f"{tmp}/small/content.xml")
end, cd = central(small)
pad = mib * 1024 * 1024 - len(small)
padded = bytearray(small[:cd] + b"\0" * pad + small[cd:])
struct.pack_into("<I", padded, len(padded) - 22 + 16, cd + pad)
open(f"{tmp}/padded.zip", "wb").write(padded)
os.remove(f"{tmp}/content.xml")
EOF

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Posts the bodies of one kind at once to a fresh daemon; prints
# "baseline_mib peak_mib answers".
run() { # binary kind
  local binary=$1 kind=$2 port
  port=$(free_port)
  local daemon_dir=$tmp/inst-$kind-$RANDOM
  mkdir -p "$daemon_dir/htdocs/webservice/app.test_plan"
  cp "$binary" "$daemon_dir/morvanta"
  printf '%s' '<?xml version="1.0" encoding="UTF-8"?><app index="1"><name>Тестирования</name><services><service name="sync_post" type="online" method="post" auth="none"/></services></app>' \
    >"$daemon_dir/htdocs/webservice/app.test_plan/app.xml"
  printf '[System]\nPort=%s\nSSLPort=0\nExamContainerPassphrase=%s\n[Databases]\nHost=127.0.0.1\nPort=3050\nDatabase=%s\nUser=SYSDBA\nPassword=masterkey\n' \
    "$port" "$phrase" "$tmp/db/bench.fdb" >"$daemon_dir/settings.ini"
  (cd "$daemon_dir" && taskset -c 0,1 ./morvanta start >/dev/null)
  local pid
  pid=$(cat "$daemon_dir/process.id")
  for _ in $(seq 100); do
    grep -q "HTTP сервер успешно запущен" "$daemon_dir"/logs/*.log 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  local base peak=0 now
  base=$(rss_kib "$pid")
  local curls=()
  for i in $(seq "$n"); do
    taskset -c 2,3 curl -s -o /dev/null -w '%{http_code}\n' --max-time 600 \
      -H 'SOAPAction: sync_post' -H 'Content-Type: application/octet-stream' \
      --data-binary "@$tmp/$kind.zip" \
      "http://127.0.0.1:$port/webservice/app.test_plan/execute?ou_id=7" >"$daemon_dir/answer-$i" &
    curls+=($!)
  done
  local after=""
  while :; do
    now=$(rss_kib "$pid")
    ((now > peak)) && peak=$now
    if [ -z "$after" ]; then
      local running=0
      for c in "${curls[@]}"; do kill -0 "$c" 2>/dev/null && running=1; done
      ((running)) || after=$(($(date +%s) + 5))
    elif (($(date +%s) >= after)); then
      break
    fi
    sleep 0.05
  done
  local answers
  answers=$(sort "$daemon_dir"/answer-* | uniq -c | awk '{printf "%s%sx%s", sep, $1, $2; sep=","}')
  (cd "$daemon_dir" && ./morvanta stop >/dev/null 2>&1) || true
  for _ in $(seq 100); do
    [ -d "/proc/$pid" ] || break
    sleep 0.1
  done
  rm -rf "$daemon_dir"
  echo "$((base / 1024)) $((peak / 1024)) $answers"
}

echo "load: $(uptime)"
printf '%-10s %-6s %10s %10s %10s %-10s\n' kind daemon base_MiB peak_MiB growth answers
declare -A growth
for kind in wrong-key bad-crc padded; do
  for side in ours ${old:+old}; do
    binary=$ours
    [ "$side" = old ] && binary=$old
    read -r base peak answers <<<"$(run "$binary" "$kind")"
    growth[$side-$kind]=$((peak - base))
    printf '%-10s %-6s %10s %10s %10s %-10s\n' "$kind" "$side" "$base" "$peak" "$((peak - base))" "$answers"
  done
done
if [ -n "$old" ]; then
  echo
  printf '%-10s %12s %12s %8s\n' kind ours_MiB old_MiB ratio
  for kind in wrong-key bad-crc padded; do
    o=${growth[ours-$kind]} t=${growth[old-$kind]}
    printf '%-10s %12s %12s %8s\n' "$kind" "$o" "$t" \
      "$(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }')"
  done
fi
