#!/usr/bin/env bash
# qor's start-up against /bin/true's, and one small page to a new folder against cp, in
# rounds that take turns: the microseconds a start takes, and the ratio per round.
#   bench/startup.sh [build] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
spawn="$build/bench/spawn_time"
qor=$(realpath "$build/src/cli/qor")
work=$(mktemp -d /var/tmp/qor-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c 5000 /dev/urandom | base64 -w 76 | sed 's/^/  <p>/' >"$work/page.html"

for ((round = 1; round <= rounds; round++)); do
  true_us=$("$spawn" 2000 /bin/true --version)
  qor_us=$("$spawn" 2000 "$qor" --version)
  echo "round $round: qor --version $qor_us us, /bin/true $true_us us," \
    "ratio $(awk -v a="$qor_us" -v b="$true_us" 'BEGIN {printf "%.2f", a / b}')"
done
# One page each time, into a folder made afresh, as a script deploying one page would.
for ((round = 1; round <= rounds; round++)); do
  start=$(date +%s%N)
  for ((i = 0; i < 200; i++)); do rm -rf "$work/out"; "$qor" -q -d "$work/out" "$work/page.html"; done
  qor_ns=$(($(date +%s%N) - start))
  start=$(date +%s%N)
  for ((i = 0; i < 200; i++)); do rm -rf "$work/out"; mkdir "$work/out"; cp "$work/page.html" "$work/out"; done
  cp_ns=$(($(date +%s%N) - start))
  echo "round $round: qor -q -d OUT page / mkdir + cp $(awk -v a="$qor_ns" -v b="$cp_ns" 'BEGIN {printf "%.2f", a / b}')"
done
