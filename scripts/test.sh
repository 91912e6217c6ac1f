#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and runs the tests.
# Exits non-zero on any failure. Extra arguments go to ctest (e.g. -L settings).
# The fuzz targets run over their seed corpora as the tests labelled fuzz (scripts/fuzz.sh fuzzes).
# Two developer modes (not run by CI), each in a build folder of its own:
#   --sanitize  every test under AddressSanitizer and UBSan (build-asan/)
#   --tsan      the tests labelled threads under ThreadSanitizer (build-tsan/;
#               scripts/tsan.supp names what it may not see into)
# Runs as root or as a user with sudo (for the packages and a Firebird server
# when none runs); the tests themselves run as the caller.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh

mode=""
case "${1:-}" in
  --sanitize | --tsan)
    mode="$1"
    shift
    ;;
esac

build_default() {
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
}

# The sanitizers' builds: optimised as the normal one, warnings as errors,
# time limits scaled for their slower runs, each failing at its first finding.
build_sanitized() { # folder, time-limit factor, compiler flags, targets...
  local folder="$1" scale="$2" flags="$3"
  shift 3
  cmake -S . -B "$folder" -G Ninja -DMORVANTA_WERROR=ON -DMORVANTA_TESTS=ON \
    -DMORVANTA_TIMEOUT_SCALE="$scale" -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer"
  cmake --build "$folder" "$@"
}

# The sanitizers read their suppressions in every process, children run as
# another user too: a private clone's scripts/ may be closed to them.
supp_dir=""
readable_suppressions() {
  supp_dir="$(mktemp -d)"
  trap 'rm -rf "$supp_dir"' EXIT
  chmod 0755 "$supp_dir"
  install -m 0644 "$root"/scripts/*.supp "$supp_dir"/
}

ctest_args=()
case "$mode" in
  --sanitize)
    build=build-asan
    build_sanitized "$build" 3 "-fsanitize=address,undefined -fno-sanitize-recover=all"
    # intercept_tls_get_addr=0: GCC 12's runtime takes some dynamic TLS blocks
    # (the Firebird client's plugins have them) for an old glibc's layout and
    # its leak check then crashes at exit.
    export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
    readable_suppressions
    export LSAN_OPTIONS="suppressions=$supp_dir/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  --tsan)
    build=build-tsan
    build_sanitized "$build" 5 "-fsanitize=thread -Wno-tsan" --target morvanta_threads_tests
    ctest_args=(-L threads)
    readable_suppressions
    export TSAN_OPTIONS="suppressions=$supp_dir/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    ;;
  *)
    build=build
    build_default
    ;;
esac

# The database tests need a Firebird server; stop it at exit only if started here.
# The fixture takes its address from these (set them to use another server).
export MORVANTA_FB_HOST="${MORVANTA_FB_HOST:-127.0.0.1}"
export MORVANTA_FB_PORT="${MORVANTA_FB_PORT:-3050}"
MORVANTA_FB_PASSWORD="$(scripts/firebird.sh password)"
export MORVANTA_FB_PASSWORD
fb_pid="$(scripts/firebird.sh start)"
trap '[[ -z "$fb_pid" ]] || "$root/scripts/firebird.sh" stop "$fb_pid"; [[ -z "$supp_dir" ]] || rm -rf "$supp_dir"' EXIT

jobs="$(nproc)"
cd "$build"
status=0
ctest --output-on-failure -j "$jobs" "${ctest_args[@]}" "$@" || status=$?
# A skip is allowed only for a missing precondition of the machine: name each.
if skips="$(grep -h '^MORVANTA_SKIPPED: ' Testing/Temporary/LastTest.log 2>/dev/null)"; then
  echo "Skipped tests and why:"
  echo "$skips" | sed 's/^MORVANTA_SKIPPED: /  /' | sort -u
fi
exit "$status"
