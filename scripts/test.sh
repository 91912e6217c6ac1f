#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and runs the tests.
# Exits non-zero on any failure. Extra arguments go to ctest (e.g. -L settings).
# The fuzz targets run over their seed corpora as the tests labelled fuzz (scripts/fuzz.sh fuzzes).
# --sanitize builds the script engine, the spreadsheet, PDF and template code and their tests with
# ASan and UBSan in build-asan/ and runs them.
# Runs as root or as a user with sudo (for the packages and a Firebird server
# when none runs); the tests themselves run as the caller.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh

if [[ "${1:-}" == "--sanitize" ]]; then
  shift
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANTA_WERROR=ON -DMORVANTA_TESTS=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
  cmake --build build-asan --target morvanta_script_tests dsrun morvanta_sheet_tests \
    morvanta_pdf_tests morvanta_print_tests
  cd build-asan
  exec ctest --output-on-failure -L 'script|sheet|pdf' "$@"
fi

# Formatting is part of the build's contract. Outside a git checkout (an
# unpacked archive) every source below the root counts, build folders aside.
if command -v clang-format >/dev/null; then
  if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.h' '*.cpp' | xargs -0 -r clang-format --dry-run -Werror
  else
    find . \( -path './build*' -o -path './.git' \) -prune -o -type f \
      \( -name '*.h' -o -name '*.cpp' \) -print0 | xargs -0 -r clang-format --dry-run -Werror
  fi
fi

scripts/check-layering.sh

scripts/configure.sh
cmake --build build

# The database tests need a Firebird server; stop it at exit only if started here.
# The fixture takes its address from these (set them to use another server).
export MORVANTA_FB_HOST="${MORVANTA_FB_HOST:-127.0.0.1}"
export MORVANTA_FB_PORT="${MORVANTA_FB_PORT:-3050}"
MORVANTA_FB_PASSWORD="$(scripts/firebird.sh password)"
export MORVANTA_FB_PASSWORD
fb_pid="$(scripts/firebird.sh start)"
trap '[[ -z "$fb_pid" ]] || "$root/scripts/firebird.sh" stop "$fb_pid"' EXIT

jobs="$(nproc)"
cd build
status=0
ctest --output-on-failure -j "$jobs" "$@" || status=$?
# A skip is allowed only for a missing precondition of the machine: name each.
if skips="$(grep -h '^MORVANTA_SKIPPED: ' Testing/Temporary/LastTest.log 2>/dev/null)"; then
  echo "Skipped tests and why:"
  echo "$skips" | sed 's/^MORVANTA_SKIPPED: /  /' | sort -u
fi
exit "$status"
