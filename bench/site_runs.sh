#!/usr/bin/env bash
# Whole-folder runs of qor on the HTML pages of five Debian documentation packages (about
# 3,500 pages, 120 MB), against minify -r on the same tree in the same sitting: the two
# tools take turns, each run on a fresh copy of the tree after a sync. Prints the median
# and range of each tool's time and of the per-round ratio qor / minify, then peak memory
# on the tree and on copies twice and four times as large.
#   bench/site_runs.sh [BUILD_FOLDER]      (default: build; ROUNDS=7 sets the rounds)
# NOSYNC=1 adds qor under eatmydata, whose fsync returns at once, to show what the flushes
# cost; MEMORY=0 skips the larger trees.
# The pages come from: postgresql-doc-15 apache2-doc sqlite3-doc python3-doc git-doc
# (scripts/setup --bench installs them, and eatmydata for NOSYNC=1).
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-7}
qor=$(realpath "$build/src/cli/qor")
docs=/usr/share/doc
sources=(postgresql-doc-15 apache2-doc sqlite3 python3.11 git-doc)
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" qor-site-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Regular files only: many pages in these packages are links to others.
(cd "$docs" && find "${sources[@]}" -type f \( -name '*.html' -o -name '*.htm' \) -print0 |
  tar --null -T - -cf -) | (mkdir "$work/x1" && tar -C "$work/x1" -xf -)
for n in 2 4; do
  mkdir "$work/x$n"
  for i in $(seq "$n"); do cp -a "$work/x1" "$work/x$n/$i"; done
done
pages=$(find "$work/x1" -type f | wc -l)
bytes=$(du -sb "$work/x1" | cut -f1)
echo "tree: $pages pages, $((bytes / 1000000)) MB; $(nproc) cores; $rounds rounds"

# Runs "$@" on a fresh copy of tree $1 at $work/t (the command finds it there); prints
# the wall time in ms and the peak memory in MB.
run() {
  local tree=$1; shift
  rm -rf "$work/t" "$work/out" "$work/backup"
  cp -a "$work/$tree" "$work/t"
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o "$work/time" -f %M "$@" >/dev/null || echo "exit status $? from: $*" >&2
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(( $(tail -n 1 "$work/time") / 1024 ))"
}

qor_in_place() { run "$1" "$qor" -q --backup-dir "$work/backup" "$work/t"; }
qor_out()      { run "$1" "$qor" -q -d "$work/out" "$work/t"; }
# minify writes below -o the path it was given, so it runs from inside the tree.
nosync_in_place() { run "$1" eatmydata "$qor" -q --backup-dir "$work/backup" "$work/t"; }
nosync_out()      { run "$1" eatmydata "$qor" -q -d "$work/out" "$work/t"; }
minify_in_place() { run "$1" sh -c "cd '$work/t' && exec minify -r -o ./ ."; }
minify_out()      { run "$1" sh -c "cd '$work/t' && exec minify -r -o '$work/out/' ."; }

# Median and range of numbers, one a line.
stats() {
  sort -g | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %8.3f   range %8.3f to %8.3f\n", m, v[1], v[NR] }'
}

tools=(minify qor)
[ "${NOSYNC:-0}" = 1 ] && tools+=(nosync)
declare -A ms mb
for round in $(seq "$rounds"); do
  # Who goes first rotates, so no tool always finds the cache another left.
  shift_by=$(( round % ${#tools[@]} ))
  order="${tools[*]:shift_by} ${tools[*]:0:shift_by}"
  for mode in in_place out; do
    for tool in $order; do
      read -r t m <<<"$("${tool}_$mode" x1)"
      ms[$tool.$mode]+="$t "; mb[$tool.$mode.x1]+="$m "
    done
  done
  echo "round $round done" >&2
done

echo
echo "time in ms over $rounds rounds, and qor / minify per round"
for mode in in_place out; do
  read -ra f <<<"${ms[minify.$mode]}"
  printf '%-22s %s\n' "minify $mode" "$(printf '%s\n' "${f[@]}" | stats)"
  echo "  raw: ${f[*]}"
  for tool in "${tools[@]:1}"; do
    read -ra q <<<"${ms[$tool.$mode]}"
    printf '%-22s %s\n' "$tool $mode" "$(printf '%s\n' "${q[@]}" | stats)"
    printf '%-22s %s\n' "  $tool / minify" "$(for i in "${!q[@]}"; do
      awk -v a="${q[$i]}" -v b="${f[$i]}" 'BEGIN {print a / b}'; done | stats)"
    echo "  raw: ${q[*]}"
  done
done
[ "${MEMORY:-1}" = 0 ] && exit 0

echo
echo "peak memory in MB (median of 3 runs) on the tree, twice and four times as large"
for tree in x2 x4; do
  for _ in 1 2 3; do
    for mode in in_place out; do
      for tool in qor minify; do
        read -r t m <<<"$("${tool}_$mode" "$tree")"
        mb[$tool.$mode.$tree]+="$m "
      done
    done
  done
done
for mode in in_place out; do
  for tool in qor minify; do
    line=$(printf '%-18s' "$tool $mode")
    for tree in x1 x2 x4; do
      read -ra v <<<"${mb[$tool.$mode.$tree]}"
      line+=" $tree $(printf '%s\n' "${v[@]}" | sort -g | awk '{v[NR] = $1} END {printf "%5d (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR]}')"
    done
    echo "$line"
  done
done
