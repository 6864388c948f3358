#!/usr/bin/env bash
# Runs every fuzz target under the sanitizers for a share of the given seconds (default 60 in
# total). The asan preset builds them beside the tests (cmake --preset asan && cmake --build --preset
# asan); FUZZ_BUILD_DIR picks another build directory (default build/asan).
#   scripts/fuzz.sh 60            all targets, 60 s shared
#   scripts/fuzz.sh 600 each      every target for 600 s
set -euo pipefail
cd "$(dirname "$0")/.."

total=${1:-60}
mode=${2:-shared}
dir=${FUZZ_BUILD_DIR:-build/asan}
targets=("$dir"/bin/fuzz_*)
if [ ! -e "${targets[0]}" ]; then
  echo "fuzz: no targets in $dir/bin (cmake --preset asan && cmake --build --preset asan)" >&2
  exit 1
fi
if [ "$mode" = each ]; then per=$total; else per=$(( total / ${#targets[@]} )); fi
(( per < 5 )) && per=5

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/${name#fuzz_}
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $name for ${per}s"
  # -timeout: an input that takes longer than this is a finding (a hang), not a slow run.
  if ! QT_QPA_PLATFORM=offscreen "$t" -max_total_time="$per" -timeout=10 -print_final_stats=1 -rss_limit_mb=4096 \
      -artifact_prefix="$dir/$name-" "${dirs[@]}" 2>"$dir/$name.log"; then
    echo "fuzz: $name found a problem, see $dir/$name.log" >&2
    tail -n 60 "$dir/$name.log" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$dir/$name.log" | sed "s/^/  $name /"
  fi
done
exit $status
