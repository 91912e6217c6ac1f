#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build-fuzz/
# and runs each for the given seconds (default 60), at most FUZZ_JOBS at a
# time (default 3). Each target starts from its seed corpus in the repository
# and keeps what it finds new in build-fuzz/corpus/<target>/; findings go to
# build-fuzz/findings/<target>/. Prints per target the executions and any
# finding with its reproducer; exits non-zero when there was a finding.
# Usage: scripts/fuzz.sh [seconds] [target...]
# A reproducer replays with: build-fuzz/fuzz_<target> <file>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
shift || true
jobs="${FUZZ_JOBS:-3}"
build="$root/build-fuzz"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANTA_FUZZ=ON -DMORVANTA_TESTS=OFF -DMORVANTA_WERROR=OFF >/dev/null
cmake --build "$build" --target morvanta_fuzz_targets -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$build"/fuzz-targets/*; do targets+=("$(basename "$f")"); done
fi

run_one() {
  local name="$1"
  local conf="$build/fuzz-targets/$name"
  local program corpus maxlen
  { read -r program; read -r corpus; read -r maxlen; } <"$conf"
  local work="$build/corpus/$name" findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  # Unlimited findings per run would hide the first; a slow input counts
  # after 30 s (the quadratic cases are what -max_len is there to reach).
  "$program" "$work" "$corpus" -max_total_time="$seconds" -max_len="$maxlen" -timeout=30 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$build/logs/$name.log" 2>&1 || true
}
export -f run_one
export build seconds
mkdir -p "$build/logs"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-16s %14s  %s\n' target executions findings
for name in "${targets[@]}"; do
  log="$build/logs/$name.log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  found=()
  while IFS= read -r line; do found+=("$line"); done < <(
    sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log")
  if ((${#found[@]} == 0)) && ! grep -q 'Done [0-9]* runs' "$log"; then
    found+=("run did not finish, see $log")
  fi
  printf '%-16s %14s  %s\n' "$name" "${execs:-?}" "${found[*]:-none}"
  if ((${#found[@]} > 0)); then
    status=1
    grep -m1 -E 'ERROR: |fuzz property failed|foreign exception|runtime error' "$log" | sed 's/^/    /' || true
  fi
done
exit "$status"
