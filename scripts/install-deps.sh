#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing.
# Idempotent: when everything is present it only asks dpkg and returns.
# Runs apt-get as root, or through sudo for another user.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

missing=()
while read -r pkg _; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$here/packages.txt"

if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: installing ${missing[*]} needs root, and sudo is not installed" >&2
    exit 1
  fi
  as_root=(sudo)
fi
# sudo drops the caller's environment: hand the variable to apt-get itself.
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

# The database server asks for its administrator password on first install.
echo "firebird3.0-server shared/firebird/sysdba_password/first_install password masterkey" |
  "${as_root[@]}" debconf-set-selections 2>/dev/null || true

echo "install-deps.sh: installing ${#missing[@]} packages: ${missing[*]}"
echo "install-deps.sh: on a fresh machine this takes a few minutes; apt-get's progress follows"
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
echo "install-deps.sh: done"
