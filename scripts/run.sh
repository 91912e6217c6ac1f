#!/usr/bin/env bash
# Installs what is missing, builds, lays out a demo installation outside the
# source tree and runs the server there in the foreground (any key stops it).
#   scripts/run.sh [--port N] [--with-peers NAME[,NAME...]] [--regional]
#   scripts/run.sh --build-only   (builds what a demo runs, and ends)
# The folder is $MORVANTA_DEMO, by default ~/morvanta-demo; its settings.ini
# is made once (HTTP on port 8080, a generated web-administrator password)
# and kept afterwards, so edits there stay. --port N (or MORVANTA_DEMO_PORT=N)
# writes the HTTP port into a new or a kept settings.ini before the start.
# --with-peers: fake outside services (testkit/scenarios/NAME.json) beside the
# demo, their settings written into settings.ini, their tasks run once the
# server answers; what the peers receive goes to the console and logs/peers.log.
# --regional: the second, regional installation ($MORVANTA_DEMO-regional, port
# 8081, a database of its own), for the exchanges between installations.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
demo="${MORVANTA_DEMO:-$HOME/morvanta-demo}"
port="${MORVANTA_DEMO_PORT:-}"
peers=""
regional=""
build_only=""

usage() {
  echo "usage: $0 [--port N] [--with-peers NAME[,NAME...]] [--regional] | --build-only" >&2
  exit 2
}
while (($#)); do
  case "$1" in
    --port) (($# >= 2)) || usage; port="$2"; shift 2 ;;
    --port=*) port="${1#--port=}"; shift ;;
    --with-peers) (($# >= 2)) || usage; peers="$2"; shift 2 ;;
    --with-peers=*) peers="${1#--with-peers=}"; shift ;;
    --regional) regional="--regional"; shift ;;
    --build-only) build_only=1; shift ;;
    *) usage ;;
  esac
done
if [[ -n "$regional" ]]; then
  demo="$demo-regional"
  port="${port:-8081}"
fi
scenarios=()
for name in ${peers//,/ }; do
  if [[ ! "$name" =~ ^[a-z0-9-]+$ || ! -f "$root/testkit/scenarios/$name.json" ]]; then
    echo "run.sh: no fake peer \"$name\"; the scenarios:" \
      "$(cd "$root/testkit/scenarios" && ls -- *.json | sed 's/\.json$//' | tr '\n' ' ')" >&2
    exit 1
  fi
  scenarios+=("$root/testkit/scenarios/$name.json")
done
if [[ -n "$port" ]] && ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ && "$port" -ge 1 && "$port" -le 65535 ]]; then
  echo "run.sh: the port must be a number from 1 to 65535, not \"$port\"" >&2
  exit 2
fi

# The value of a key in one section of an INI file ("" when missing).
ini_value() {
  awk -v section="[$2]" -v key="$3" '
    function trim(text) { gsub(/^[[:space:]]+|[[:space:]\r]+$/, "", text); return text }
    /^[[:space:]]*\[/ { here = tolower(trim($0)) == tolower(section); next }
    here && index($0, "=") && tolower(trim(substr($0, 1, index($0, "=") - 1))) == tolower(key) {
      print trim(substr($0, index($0, "=") + 1)); exit
    }' "$1"
}

# Whether a section holds the key.
has_key() { # file, section, key
  awk -v section="[$2]" -v key="$3" '
    function trim(text) { gsub(/^[[:space:]]+|[[:space:]\r]+$/, "", text); return text }
    /^[[:space:]]*\[/ { here = tolower(trim($0)) == tolower(section); next }
    here && index($0, "=") && tolower(trim(substr($0, 1, index($0, "=") - 1))) == tolower(key) { found = 1; exit }
    END { exit !found }' "$1"
}

# Sets a key in a section, replacing its line there or adding one.
set_key() { # file, section, key, value
  local file="$1" tmp
  tmp="$(mktemp "$file.XXXXXX")"
  awk -v section="$2" -v key="$3" -v value="$4" '
    function add() { if (!done) { print key "=" value; done = 1 } }
    function name(line) { line = substr(line, 1, index(line, "=") - 1); gsub(/[[:space:]]/, "", line); return tolower(line) }
    function trim(text) { gsub(/^[[:space:]]+|[[:space:]\r]+$/, "", text); return text }
    /^[[:space:]]*\[/ { if (here) add(); here = tolower(trim($0)) == tolower("[" section "]"); print; next }
    here && index($0, "=") && name($0) == tolower(key) { add(); next }
    { print }
    END { if (here) add(); else if (!done) { print "[" section "]"; add() } }' "$file" >"$tmp"
  chmod 0600 "$tmp"
  mv "$tmp" "$file"
}
set_system_key() { set_key "$1" System "$2" "$3"; }

# Removes a key from a section, and the section when nothing but blank lines
# is left in it.
remove_key() { # file, section, key
  local file="$1" tmp
  tmp="$(mktemp "$file.XXXXXX")"
  awk -v section="$2" -v key="$3" '
    function name(line) { line = substr(line, 1, index(line, "=") - 1); gsub(/[[:space:]]/, "", line); return tolower(line) }
    function trim(text) { gsub(/^[[:space:]]+|[[:space:]\r]+$/, "", text); return text }
    function flush() { if (header != "" && kept) printf "%s", header body; header = ""; body = "" }
    /^[[:space:]]*\[/ {
      flush()
      here = tolower(trim($0)) == tolower("[" section "]")
      if (here) { header = $0 "\n"; kept = 0; next }
      print; next
    }
    here && index($0, "=") && name($0) == tolower(key) { next }
    here { body = body $0 "\n"; if (trim($0) != "") kept = 1; next }
    { print }
    END { flush() }' "$file" >"$tmp"
  chmod 0600 "$tmp"
  mv "$tmp" "$file"
}

cd "$root"

scripts/install-deps.sh
# Demos started side by side (the demo tests) share one build folder: one
# configure and build at a time, or CMake trips over its own files.
targets=(morvanta settings-updater)
[[ -z "$peers$build_only" ]] || targets+=(fake-peer)
mkdir -p build
(
  flock 9
  scripts/configure.sh >/dev/null
  cmake --build build --target "${targets[@]}"
) 9>build/.run-build.lock
[[ -z "$build_only" ]] || exit 0

mkdir -p "$demo/htdocs" "$demo/logs" "$demo/certificates"
# The program finds its installation beside its own executable.
install -m 0755 build/server/morvanta "$demo/morvanta"
install -m 0755 build/settings-updater/settings-updater "$demo/settings-updater"
# The demo web tree: start page, static files, error pages, one application.
cp -R scripts/demo/htdocs/. "$demo/htdocs/"
settings="$demo/settings.ini"
# A --with-peers run points settings at its peers for that run only: the
# values they had (or that they were missing) are written down before and
# put back when the run ends, or at the next start when it was killed, so
# that a plain start runs the plain demo.
peers_undo="$demo/settings.ini.before-peers"
restore_settings() {
  [[ -f "$peers_undo" ]] || return 0
  if [[ -f "$settings" ]]; then
    local section key had value
    while IFS=$'\t' read -r section key had value; do
      if [[ "$had" == 1 ]]; then
        set_key "$settings" "$section" "$key" "$value"
      else
        remove_key "$settings" "$section" "$key"
      fi
    done <"$peers_undo"
    echo "settings.ini: the peers' settings taken back"
  fi
  rm -f "$peers_undo"
}
restore_settings
if [[ ! -f "$settings" ]]; then
  install -m 0600 /dev/null "$settings"
  cat > "$settings" <<INI
[System]
Port=${port:-8080}
SSLPort=0
MaxLogFiles=10
INI
elif [[ -n "$port" ]]; then
  set_system_key "$settings" Port "$port"
fi
# No built-in password: a new demo gets one of its own (the server warns
# about an empty one).
if [[ -z "$(ini_value "$settings" System AuthPassword)" ]]; then
  set_system_key "$settings" AuthPassword "$(openssl rand -hex 12)"
fi
# Secrets that every installation exchanging files shares (the exam
# containers' pass phrase, the institution packages' and the state final exam
# files' passwords): a new demo takes the other demo's (the regional one or
# the institution), or makes one of its own.
shared_secret() { # key, random bytes
  [[ -n "$(ini_value "$settings" System "$1")" ]] && return
  local base="${MORVANTA_DEMO:-$HOME/morvanta-demo}" other value=""
  other="$base-regional/settings.ini"
  [[ -n "$regional" ]] && other="$base/settings.ini"
  [[ -f "$other" ]] && value="$(ini_value "$other" System "$1")"
  set_system_key "$settings" "$1" "${value:-$(openssl rand -hex "$2")}"
}
shared_secret ExamContainerPassphrase 12
shared_secret InstitutionPackagePassword 12
shared_secret GiaArchivePassword 6
# The institution synchronises its tests with the regional demo (--regional).
if [[ -z "$regional" && -z "$(ini_value "$settings" System TestSyncRegServerPath)" ]]; then
  set_system_key "$settings" TestSyncRegServerPath "http://127.0.0.1:8081"
fi
"$demo/settings-updater" "$demo"
# The school database: a Firebird server on 127.0.0.1:3050 (started here
# when none runs, and stopped again at the end) and the demo's database.
fb_pid="$(scripts/firebird.sh start)"
scripts/demo/database.sh "$demo" $regional

# The fake peers: started first, so their addresses go into settings.ini.
peer_pid=""
tasks_pid=""
tee_pid=""
peers_out=""
work=""
stop_peers() {
  if [[ -n "$tasks_pid" ]]; then
    # It names what the stop cut short before the script ends.
    kill "$tasks_pid" 2>/dev/null || true
    wait "$tasks_pid" 2>/dev/null || true
  fi
  if [[ -n "$peer_pid" ]]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [[ -n "$peers_out" ]]; then exec {peers_out}>&-; fi
  # The copy ends once the last of them has written its last line.
  if [[ -n "$tee_pid" ]]; then wait "$tee_pid" 2>/dev/null || true; fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
  tasks_pid="" peer_pid="" peers_out="" tee_pid="" work=""
  restore_settings
}
trap stop_peers EXIT
if ((${#scenarios[@]})); then
  work="$(mktemp -d)"
  # What the peers and the tasks print goes to the console and to
  # logs/peers.log through one copy, which Ctrl-C does not end: it reaches
  # the whole console, and the tasks' last line (what the stop cut short)
  # comes after it.
  exec {peers_out}> >(trap '' INT; exec tee -a "$demo/logs/peers.log")
  tee_pid=$!
  build/testkit/fake-peer --ports "$work/ports" "${scenarios[@]}" >&"$peers_out" 2>&1 &
  peer_pid=$!
  while [[ ! -f "$work/ports" ]]; do
    kill -0 "$peer_pid" 2>/dev/null || { echo "run.sh: fake-peer did not start" >&2; exit 1; }
    sleep 0.1
  done
  /usr/bin/python3 scripts/demo/peers.py settings "$work/ports" "${scenarios[@]}" >"$work/settings"
  # The values before, of each key the first time it is named, all written
  # down before any is changed.
  declare -A noted=()
  while IFS=$'\t' read -r section key value; do
    [[ -z "${noted[${section,,}/${key,,}]:-}" ]] || continue
    noted[${section,,}/${key,,}]=1
    if has_key "$settings" "$section" "$key"; then
      printf '%s\t%s\t1\t%s\n' "$section" "$key" "$(ini_value "$settings" "$section" "$key")"
    else
      printf '%s\t%s\t0\t\n' "$section" "$key"
    fi
  done <"$work/settings" >"$work/undo"
  if [[ -s "$work/undo" ]]; then
    # Whole or not at all, in the demo folder.
    cp "$work/undo" "$peers_undo.new"
    mv "$peers_undo.new" "$peers_undo"
  fi
  while IFS=$'\t' read -r section key value; do
    set_key "$settings" "$section" "$key" "$value"
    echo "settings.ini: [$section] $key=$value"
  done <"$work/settings"
  # Rows of the demo's database that name a peer's address.
  sql="$(/usr/bin/python3 scripts/demo/peers.py sql "$work/ports" "${scenarios[@]}")"
  if [[ -n "$sql" ]]; then
    printf "connect '127.0.0.1/3050:%s' user 'SYSDBA' password '%s';\n%s\ncommit;\n" \
      "$(ini_value "$settings" Databases Database)" "$(scripts/firebird.sh password)" "$sql" |
      isql-fb -q -b >/dev/null
  fi
fi

port="$(ini_value "$settings" System Port)"
echo "Demo installation: $demo (settings in $settings, journal in $demo/logs)"
echo "HTTP on port ${port:-80} of every address of this machine; web administrator: admin," \
  "password: AuthPassword in settings.ini"
if ((${#scenarios[@]})); then
  MORVANTA_ADMIN_PASSWORD="$(ini_value "$settings" System AuthPassword)" \
    /usr/bin/python3 scripts/demo/peers.py tasks "http://127.0.0.1:${port:-80}" "$work/ports" \
    "${scenarios[@]}" >&"$peers_out" 2>&1 &
  tasks_pid=$!
  # The server does not hold the copy open.
  exec {peers_out}>&-
  peers_out=""
fi
cd "$demo"
status=0
./morvanta console || status=$?
stop_peers
[[ -n "$fb_pid" ]] && "$root/scripts/firebird.sh" stop "$fb_pid"
exit "$status"
