#!/usr/bin/env bash
# Builds the release preset, runs every benchmark and prints their figures as one table: each figure
# beside the baseline measured in the same run, and the ratio of the two. The benchmarks that show
# the app's window run under xvfb-run when there is no display.
#
#   scripts/figures.sh [options]
#
#   --quick              shorter runs for a first look: 2 minutes of the long-session memory figure
#                        in place of 30, 5 start-ups, 20 s of idle CPU, 0.25 GiB through the core,
#                        256 MiB through the TUN device (bench_tun needs root; it skips without)
#   --memory-seconds N   length of the long-session memory figure (default 1800: 30 minutes)
#   --startup-runs N     start-ups of the app and of the minimal window (default 7; the median counts)
#   --idle-seconds N     length of the idle CPU measurement (default 60)
#   --core-gib N         GiB through the core's mixed port, per transfer (default 1)
#   --build-dir DIR      use this configured build directory instead of the release preset's
#   --only NAMES         run only these benchmarks, comma-separated: merge, json, jsonrpc, activation, reload,
#                        proxies, coreservice, shadowsocks, transport, v2protocols, tun, rulesets,
#                        startup, idle, memory
#
# Every benchmark's full output, with its progress lines, is kept in <build dir>/figures/<name>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

memory_seconds=1800
startup_runs=7
idle_seconds=60
core_gib=1
tun_mib=1024
build_dir=""
only=""
while (($#)); do
  case "$1" in
    --quick) memory_seconds=120 startup_runs=5 idle_seconds=20 core_gib=0.25 tun_mib=256 ;;
    --memory-seconds) memory_seconds="$2"; shift ;;
    --startup-runs) startup_runs="$2"; shift ;;
    --idle-seconds) idle_seconds="$2"; shift ;;
    --core-gib) core_gib="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --only) only="$2"; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "figures: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# Without a display, run the whole script again inside one virtual X server.
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v xvfb-run >/dev/null; then
    echo "figures: there is no display and no xvfb-run (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --memory-seconds "$memory_seconds" \
    --startup-runs "$startup_runs" --idle-seconds "$idle_seconds" --core-gib "$core_gib" \
    ${build_dir:+--build-dir "$build_dir"} ${only:+--only "$only"}
fi

if [ -z "$build_dir" ]; then
  ./scripts/setup.sh >/dev/null
  cmake --preset release >/dev/null
  build_dir=build/release
fi
cmake --build "$build_dir" --target benchmarks

logs="$build_dir/figures"
mkdir -p "$logs"
rows="$logs/rows.txt"
: >"$rows"
failed=0
context="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), display ${DISPLAY}"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

# Short connections leave their loopback ports in TIME_WAIT for a minute, and bench_coreservice
# makes tens of thousands of them: a benchmark that binds port 0 right after it could find no port
# free ("Address already in use"). Before each benchmark, wait until fewer than half of the
# ephemeral ports are held that way, at most 90 s.
wait_for_free_ports() {
  command -v ss >/dev/null || return 0
  local low high held deadline=$((SECONDS + 90))
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  while :; do
    held=$(ss -tan state time-wait 2>/dev/null | wc -l)
    ((held < (high - low) / 2)) && return 0
    if ((SECONDS >= deadline)); then
      echo "figures: $held loopback sockets still in TIME_WAIT; going on" >&2
      return 0
    fi
    sleep 2
  done
}

# name, then the benchmark's arguments
benchmarks=(
  "merge"
  "json"
  "jsonrpc"
  "activation"
  "reload"
  "proxies"
  "coreservice $core_gib"
  "shadowsocks $core_gib"
  "transport 256"
  "v2protocols $core_gib"
  "tun $tun_mib"
  "rulesets"
  "startup $startup_runs"
  "idle $idle_seconds"
  "memory $memory_seconds"
)
for entry in "${benchmarks[@]}"; do
  read -r name args <<<"$entry"
  if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then
    continue
  fi
  binary="$build_dir/bin/bench_$name"
  if [ ! -x "$binary" ]; then
    echo "figures: bench_$name is not built in $build_dir; skipped" >&2
    printf '| %-12s | %-44s | %-20s | %-20s | %7s | %-10s |\n' "$name" "not built" "" "" "" "" >>"$rows"
    continue
  fi
  wait_for_free_ports
  echo "== bench_$name $args" >&2
  # shellcheck disable=SC2086 # the arguments are words on purpose
  if "$binary" $args >"$logs/$name.log" 2>&1; then
    # The rows of the benchmark's own tables, without their header and rule lines.
    { grep -E '^\| ' "$logs/$name.log" || true; } | { grep -vE '^\| figure +\|' || true; } |
      sed "s/^| /| $(printf '%-12s' "$name") | /" >>"$rows"
  else
    failed=1
    echo "figures: bench_$name failed; its output is in $logs/$name.log" >&2
    tail -n 5 "$logs/$name.log" >&2
    printf '| %-12s | %-44s | %-20s | %-20s | %7s | %-10s |\n' "$name" "FAILED (see $logs/$name.log)" "" "" "" "" >>"$rows"
  fi
done

echo
echo "Figures of $(git rev-parse --short HEAD 2>/dev/null || echo 'this tree'), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Machine: $context; load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo
printf '| %-12s | %-44s | %-20s | %-20s | %-7s | %-10s |\n' "benchmark" "figure" "value" "baseline" "ratio" "target"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..46})" \
  "$(printf -- '-%.0s' {1..22})" "$(printf -- '-%.0s' {1..22})" "$(printf -- '-%.0s' {1..9})" "$(printf -- '-%.0s' {1..12})"
cat "$rows"
exit "$failed"
