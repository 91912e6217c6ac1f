#!/usr/bin/env bash
# Fails on an #include against the layering: a folder includes only from the
# folders below it (platform < foundation < server < scripting < the
# exchanges and exams). server/main.cpp builds the whole program and may
# include every layer. Prints each offending line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# folder: the folders it must never include from
rules=(
  "platform:foundation server scripting exchanges exams"
  "testkit:foundation server scripting exchanges exams"
  "foundation:server scripting exchanges exams"
  "server:scripting exchanges exams"
  "scripting:exchanges exams"
)

status=0
for rule in "${rules[@]}"; do
  folder="${rule%%:*}"
  [[ -d "$folder" ]] || continue
  upper="${rule#*:}"
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*\"(${upper// /|})/"
  if hits="$(grep -rnE --include='*.h' --include='*.cpp' "$pattern" "$folder" |
    grep -v '^server/main\.cpp:')"; then
    echo "$hits" | sed 's/$/   <- against the layering/'
    status=1
  fi
done
exit "$status"
