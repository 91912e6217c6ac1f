#!/usr/bin/env bash
# Installs what is missing, builds, lays out a demo installation outside the
# source tree and runs the server there in the foreground (any key stops it).
# The folder is $MORVANTA_DEMO, by default ~/morvanta-demo; its settings.ini
# is made once (HTTP on port 8080, a generated web-administrator password)
# and kept afterwards, so edits there (the port, for one) stay.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
demo="${MORVANTA_DEMO:-$HOME/morvanta-demo}"
cd "$root"

scripts/install-deps.sh
scripts/configure.sh >/dev/null
cmake --build build --target morvanta settings-updater

mkdir -p "$demo/htdocs" "$demo/logs" "$demo/certificates"
# The program finds its installation beside its own executable.
install -m 0755 build/server/morvanta "$demo/morvanta"
install -m 0755 build/settings-updater/settings-updater "$demo/settings-updater"
# The demo web tree: start page, static files, error pages, one application.
cp -R scripts/demo/htdocs/. "$demo/htdocs/"
settings="$demo/settings.ini"
if [[ ! -f "$settings" ]]; then
  install -m 0600 /dev/null "$settings"
  cat > "$settings" <<'INI'
[System]
Port=8080
SSLPort=0
MaxLogFiles=10
INI
fi
# No built-in password: a new demo gets one of its own (the server warns
# about an empty one).
if ! grep -qiE '^[[:space:]]*AuthPassword[[:space:]]*=' "$settings"; then
  sed -i "0,/^\[System\]/s//[System]\nAuthPassword=$(openssl rand -hex 12)/" "$settings"
fi
"$demo/settings-updater" "$demo"
# The school database: a Firebird server on 127.0.0.1:3050 (started here
# when none runs, and stopped again at the end) and the demo's database.
fb_pid="$(scripts/firebird.sh start)"
scripts/demo/database.sh "$demo"

port="$(sed -n -E 's/^[[:space:]]*Port[[:space:]]*=[[:space:]]*([0-9]+).*/\1/Ip' "$settings" | head -n 1)"
echo "Demo installation: $demo (settings in $settings, journal in $demo/logs)"
echo "HTTP on port ${port:-80} of every address of this machine; web administrator: admin," \
  "password: AuthPassword in settings.ini"
cd "$demo"
status=0
./morvanta console || status=$?
[[ -n "$fb_pid" ]] && "$root/scripts/firebird.sh" stop "$fb_pid"
exit "$status"
