#!/usr/bin/env bash
# Configures build/ the one way scripts/run.sh and scripts/test.sh share, so
# that running one after the other rebuilds nothing that is up to date.
# ccache's base folder and hashing are set in CMakeLists.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DMORVANTA_WERROR=ON -DMORVANTA_TESTS=ON "$@"
