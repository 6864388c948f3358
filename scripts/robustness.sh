#!/usr/bin/env bash
# The robustness figures: every fuzz target under the address and undefined-behaviour sanitizers for
# the given time each (several at once), then the crash trials at their full counts: a process killed
# 200 times in the middle of saving settings.json, the core service killed 20 times in a row under the
# controller (against the stand-in service) and under the real app (the real norvane-core).
#
#   scripts/robustness.sh [seconds per fuzz target, default 600] [build directory, default build/asan]
#   ROBUSTNESS_JOBS   fuzz targets run at the same time (default: half the processors)
#   ROBUSTNESS_SKIP   "fuzz" or "trials" to leave that half out
#
# The build directory must come from the asan preset (cmake --preset asan && cmake --build --preset
# asan), which builds the fuzz targets beside the tests. The end-to-end trial needs an X display
# (run the script under xvfb-run) and is skipped without one.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
dir=${2:-build/asan}
jobs=${ROBUSTNESS_JOBS:-$(( ($(nproc) + 1) / 2 ))}
skip=${ROBUSTNESS_SKIP:-}
out=$dir/robustness
mkdir -p "$out"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
rows=()

fuzz_one() {
  local t=$1 name corpus seeds
  name=$(basename "$t")
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/${name#fuzz_}
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  QT_QPA_PLATFORM=offscreen "$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -rss_limit_mb=4096 \
    -artifact_prefix="$out/$name-" "${dirs[@]}" >"$out/$name.log" 2>&1
  echo $? >"$out/$name.rc"
}

if [ "$skip" != fuzz ]; then
  targets=("$dir"/bin/fuzz_*)
  if [ ! -e "${targets[0]}" ]; then
    echo "robustness: no fuzz targets in $dir/bin (cmake --preset asan && cmake --build --preset asan)" >&2
    exit 1
  fi
  echo "robustness: ${#targets[@]} fuzz targets, ${seconds}s each, $jobs at a time"
  running=0
  for t in "${targets[@]}"; do
    rm -f "$out/$(basename "$t")".rc
    fuzz_one "$t" &
    running=$((running + 1))
    if (( running >= jobs )); then
      wait -n
      running=$((running - 1))
    fi
  done
  wait
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    log=$out/$name.log
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
    rss=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
    rc=$(cat "$out/$name.rc" 2>/dev/null || echo "?")
    findings=$(find "$out" -maxdepth 1 -name "$name-*" -type f | wc -l)
    if [ "$rc" != 0 ]; then
      status=1
      verdict="FAILED (exit $rc, see $log)"
    else
      verdict="no findings"
    fi
    rows+=("| $name | ${seconds}s | ${execs:-?} | ${rss:-?} MB | $findings | $verdict |")
  done
fi

trial() {
  local label=$1 pattern=$2
  shift 2
  local log
  log=$out/$(echo "$label" | tr ' /' '__').log
  if "$@" >"$log" 2>&1; then
    rows+=("| $label | | $(grep -hoE "$pattern" "$log" | tail -n 1) | | 0 | passed |")
  elif grep -q '\[  SKIPPED \]' "$log"; then
    rows+=("| $label | | | | | skipped: $(grep -m1 -A1 'Skipped' "$log" | tail -n 1 | cut -c1-60) |")
  else
    status=1
    rows+=("| $label | | | | | FAILED (see $log) |")
  fi
}

if [ "$skip" != trials ]; then
  echo "robustness: crash trials"
  trial "kill during save (200)" "[0-9]+ kills during saves: [^|]*" \
    env QT_QPA_PLATFORM=offscreen "$dir/bin/integration_settingscrash"
  trial "kill the stand-in core (20)" "recovery after SIGKILL: [^|]*" \
    env QT_QPA_PLATFORM=offscreen "$dir/bin/integration_libcore_service" --gtest_filter='*TwentyKills*'
  if [ -x "$dir/bin/e2e_app" ]; then
    trial "kill the real core under the app (20)" "[0-9]+ core kills[^|]*" \
      env NORVANE_E2E_CORE_KILLS=20 QT_QPA_PLATFORM=offscreen "$dir/bin/e2e_app" --gtest_filter='*KilledCore*'
  fi
fi

echo
echo "| what | time | executions / result | peak RSS | findings | verdict |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit $status
