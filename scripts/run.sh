#!/usr/bin/env bash
# Installs what is missing, builds, lays out a demo installation outside the
# source tree and runs the server there in the foreground (any key stops it).
# The folder is $MORVANTA_DEMO, by default ~/morvanta-demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
demo="${MORVANTA_DEMO:-$HOME/morvanta-demo}"
cd "$root"

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target morvanta settings-updater

mkdir -p "$demo/htdocs" "$demo/logs" "$demo/certificates"
# The program finds its installation beside its own executable.
install -m 0755 build/server/morvanta "$demo/morvanta"
install -m 0755 build/settings-updater/settings-updater "$demo/settings-updater"
# The demo web tree: start page, static files, error pages, one application.
cp -R scripts/demo/htdocs/. "$demo/htdocs/"
if [[ ! -f "$demo/settings.ini" ]]; then
  install -m 0600 /dev/null "$demo/settings.ini"
  cat > "$demo/settings.ini" <<'INI'
[System]
Port=8080
SSLPort=0
MaxLogFiles=10
INI
fi
"$demo/settings-updater" "$demo"

echo "Demo installation: $demo (journal in $demo/logs)"
cd "$demo"
exec ./morvanta console
