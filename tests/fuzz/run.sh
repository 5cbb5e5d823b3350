#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 30), one after another:
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
# The targets come from a clang configure with QUILLORY_FUZZ=ON (QUILLORY_FUZZ_BUILD, default
# build-fuzz). Each target starts from its seeds in corpus/<target>/ and a work copy of them
# in the build folder, so entries found along the way never land in the repository. A finding
# leaves its input in the build folder's fuzz/findings/ and makes this script fail.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${QUILLORY_FUZZ_BUILD:-$ROOT/build-fuzz}
SECONDS_EACH=${1:-30}
shift || true
if [ $# -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for d in "$HERE"/corpus/*/; do TARGETS+=("$(basename "$d")"); done
fi

WORK="$BUILD/fuzz"
mkdir -p "$WORK/findings"
failed=()
for t in "${TARGETS[@]}"; do
  bin="$BUILD/tests/fuzz/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (build the fuzz_all target first)" >&2
    exit 2
  fi
  corpus="$WORK/corpus/$t"
  mkdir -p "$corpus"
  cp -n "$HERE/corpus/$t"/* "$corpus/" 2>/dev/null || true
  # Each run's temporary homes go into a folder of its own, removed afterwards, even when a
  # finding ends the process before it could clean up.
  flags=()
  if [ -f "$HERE/$t.flags" ]; then
    while read -r f; do flags+=("$f"); done < <(grep -v '^#' "$HERE/$t.flags" | grep .)
  fi
  tmp=$(mktemp -d "$WORK/tmp-$t.XXXXXX")
  echo "fuzz: $t for ${SECONDS_EACH}s"
  # Leaks are checked as the run goes: what the test home and the server keep stays reachable.
  if TMPDIR="$tmp" ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin" -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=4096 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$WORK/findings/$t-" "${flags[@]}" "$corpus" >"$WORK/$t.log" 2>&1; then
    grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec)" "$WORK/$t.log" | tr '\n' ' '
    echo
  else
    echo "fuzz: $t FOUND A FAULT; log: $WORK/$t.log, input: $WORK/findings/" >&2
    tail -n 40 "$WORK/$t.log" >&2
    failed+=("$t")
  fi
  rm -rf "$tmp"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#TARGETS[@]} targets ran ${SECONDS_EACH}s each without a finding"
