#!/usr/bin/env bash
# Whole-folder runs of qor against minify -r on the same tree in the same sitting: the two
# tools take turns, each run on a fresh copy of the tree after a sync. Prints the median
# and range of each tool's time and of the per-round ratio qor / minify, the time of a
# restore of the tree after qor's run in place against that run, then peak memory on
# trees of other sizes.
#   bench/site_runs.sh [BUILD_FOLDER]      (default: build; ROUNDS=7 sets the rounds)
# TREE=rust takes the whole Rust documentation that the toolchain ships (rustup's, or
# Debian's rust-doc), about 48,600 pages in 1,205 folders, and measures memory on a quarter
# of it and on all of it; by default the tree is the HTML pages of five Debian documentation
# packages (about 3,500 pages, 120 MB), and memory is measured on copies twice and four
# times as large.
# NOSYNC=1 adds qor under eatmydata, whose fsync returns at once, to show what the flushes
# cost; SCALE=1 adds qor -j 1 in place; CALLS=1 counts qor's system calls a page with
# strace -c -f; MEMORY=0 skips the trees of other sizes. QOR_OPTIONS adds options to every
# run of qor, such as --plain for the usual rules instead of the careful ones;
# BASE=OTHER_BUILD_FOLDER adds that build's qor as "base" to every run (and base -j 1 with
# SCALE=1), with the same options, to weigh a change against the build before it.
# The pages come from: postgresql-doc-15 apache2-doc sqlite3-doc python3-doc git-doc
# (scripts/setup --bench installs them, and eatmydata for NOSYNC=1).
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-7}
qor=$(realpath "$build/src/cli/qor")
read -r -a qor_options <<<"${QOR_OPTIONS:-}"
base=${BASE:+$(realpath "$BASE/src/cli/qor")}
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" qor-site-XXXXXX)
trap 'rm -rf "$work"' EXIT

copy_pages() {  # from folder $1, the pages below the paths $2..., into $work/x1
  local from=$1; shift
  # Regular files only: many pages in these packages are links to others.
  (cd "$from" && find "$@" -type f \( -name '*.html' -o -name '*.htm' \) -print0 |
    tar --null -T - -cf -) | (mkdir "$work/x1" && tar -C "$work/x1" -xf -)
}
if [ "${TREE:-}" = rust ]; then
  rust=
  for folder in ~/.rustup/toolchains/stable-*/share/doc/rust/html /usr/share/doc/rust/html; do
    if [ -d "$folder" ]; then rust=$folder; break; fi
  done
  [ -n "$rust" ] || { echo "no Rust documentation found" >&2; exit 1; }
  copy_pages "$rust" .
  # A quarter of the tree: its first folders, in path order, up to a quarter of the pages.
  mkdir "$work/xq"
  total=$(find "$work/x1" -type f | wc -l)
  (cd "$work/x1" && find . -type f | sort >"$work/pages")
  sed -n "1,$((total / 4))p" "$work/pages" >"$work/quarter"
  (cd "$work/x1" && tar -T "$work/quarter" -cf -) | tar -C "$work/xq" -xf -
  sizes=(xq x1)
else
  copy_pages /usr/share/doc postgresql-doc-15 apache2-doc sqlite3 python3.11 git-doc
  for n in 2 4; do
    mkdir "$work/x$n"
    for i in $(seq "$n"); do cp -a "$work/x1" "$work/x$n/$i"; done
  done
  sizes=(x1 x2 x4)
fi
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

qor_in_place() { run "$1" "$qor" "${qor_options[@]}" -q --backup-dir "$work/backup" "$work/t"; }
qor1_in_place() { run "$1" "$qor" "${qor_options[@]}" -q -j 1 --backup-dir "$work/backup" "$work/t"; }
# Puts back the tree that the run in place just compressed, with its backups.
qor_restore() {
  local start end
  start=$(date +%s%N)
  "$qor" -q --backup-dir "$work/backup" --restore "$work/t"
  end=$(date +%s%N)
  diff -rq "$work/x1" "$work/t" >/dev/null || echo "the restore did not give the tree back" >&2
  echo $(( (end - start) / 1000000 ))
}
qor_out()      { run "$1" "$qor" "${qor_options[@]}" -q -d "$work/out" "$work/t"; }
base_in_place() { run "$1" "$base" "${qor_options[@]}" -q --backup-dir "$work/backup" "$work/t"; }
base1_in_place() { run "$1" "$base" "${qor_options[@]}" -q -j 1 --backup-dir "$work/backup" "$work/t"; }
base_out()      { run "$1" "$base" "${qor_options[@]}" -q -d "$work/out" "$work/t"; }
# minify writes below -o the path it was given, so it runs from inside the tree.
nosync_in_place() { run "$1" eatmydata "$qor" "${qor_options[@]}" -q --backup-dir "$work/backup" "$work/t"; }
nosync_out()      { run "$1" eatmydata "$qor" "${qor_options[@]}" -q -d "$work/out" "$work/t"; }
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
[ "${SCALE:-0}" = 1 ] && tools+=(qor1)
[ -n "$base" ] && tools+=(base)
[ -n "$base" ] && [ "${SCALE:-0}" = 1 ] && tools+=(base1)
declare -A ms mb
for round in $(seq "$rounds"); do
  # Who goes first rotates, so no tool always finds the cache another left.
  shift_by=$(( round % ${#tools[@]} ))
  order="${tools[*]:shift_by} ${tools[*]:0:shift_by}"
  for mode in in_place out; do
    for tool in $order; do
      [ "$tool.$mode" = qor1.out ] || [ "$tool.$mode" = base1.out ] && continue  # the scaling is measured in place
      read -r t m <<<"$("${tool}_$mode" x1)"
      ms[$tool.$mode]+="$t "; mb[$tool.$mode.x1]+="$m "
      if [ "$tool.$mode" = qor.in_place ]; then
        r=$(qor_restore)
        ms[restore]+="$r "
        ms[restore_ratio]+="$(awk -v a="$r" -v b="$t" 'BEGIN {print a / b}') "
      fi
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
    [ "$tool.$mode" = qor1.out ] || [ "$tool.$mode" = base1.out ] && continue
    read -ra q <<<"${ms[$tool.$mode]}"
    printf '%-22s %s\n' "$tool $mode" "$(printf '%s\n' "${q[@]}" | stats)"
    printf '%-22s %s\n' "  $tool / minify" "$(for i in "${!q[@]}"; do
      awk -v a="${q[$i]}" -v b="${f[$i]}" 'BEGIN {print a / b}'; done | stats)"
    echo "  raw: ${q[*]}"
  done
done
if [ "${SCALE:-0}" = 1 ]; then
  read -ra a <<<"${ms[qor1.in_place]}"
  read -ra b <<<"${ms[qor.in_place]}"
  printf '%-22s %s\n' "  -j 1 / default -j" "$(for i in "${!a[@]}"; do
    awk -v a="${a[$i]}" -v b="${b[$i]}" 'BEGIN {print a / b}'; done | stats)"
fi
# The change against the build before it: each of qor's runs over base's in the same round.
if [ -n "$base" ]; then
  for pair in "qor.in_place base.in_place" "qor.out base.out" "qor1.in_place base1.in_place"; do
    read -r a b <<<"$pair"
    [ -n "${ms[$a]:-}" ] && [ -n "${ms[$b]:-}" ] || continue
    read -ra x <<<"${ms[$a]}"
    read -ra y <<<"${ms[$b]}"
    printf '%-22s %s\n' "  $a / $b" "$(for i in "${!x[@]}"; do
      awk -v a="${x[$i]}" -v b="${y[$i]}" 'BEGIN {print a / b}'; done | stats)"
  done
fi
read -ra r <<<"${ms[restore]}"
printf '%-22s %s\n' "qor --restore" "$(printf '%s\n' "${r[@]}" | stats)"
read -ra r <<<"${ms[restore_ratio]}"
printf '%-22s %s\n' "  restore / in place" "$(printf '%s\n' "${r[@]}" | stats)"

if [ "${CALLS:-0}" = 1 ]; then
  echo
  echo "system calls a page (strace -c -f)"
  for mode in in_place out; do
    rm -rf "$work/t" "$work/out" "$work/backup" && cp -a "$work/x1" "$work/t"
    case $mode in
      in_place) command=("$qor" "${qor_options[@]}" -q --backup-dir "$work/backup" "$work/t") ;;
      out) command=("$qor" "${qor_options[@]}" -q -d "$work/out" "$work/t") ;;
    esac
    strace -c -f -o "$work/calls" "${command[@]}"
    calls=$(awk '$NF == "total" {print $(NF - 2)}' "$work/calls")
    echo "qor $mode: $(awk -v c="$calls" -v p="$pages" 'BEGIN {printf "%.1f", c / p}')"
    rm -rf "$work/t" "$work/out" && cp -a "$work/x1" "$work/t"
    case $mode in
      in_place) command=(sh -c "cd '$work/t' && exec minify -r -o ./ .") ;;
      out) command=(sh -c "cd '$work/t' && exec minify -r -o '$work/out/' .") ;;
    esac
    strace -c -f -o "$work/calls" "${command[@]}" >/dev/null
    calls=$(awk '$NF == "total" {print $(NF - 2)}' "$work/calls")
    echo "minify $mode: $(awk -v c="$calls" -v p="$pages" 'BEGIN {printf "%.1f", c / p}')"
  done
fi
[ "${MEMORY:-1}" = 0 ] && exit 0

echo
echo "peak memory in MB (median of 3 runs) on trees of ${sizes[*]}"
memory_tools=(qor minify)
[ -n "$base" ] && memory_tools+=(base)
for tree in "${sizes[@]}"; do
  [ "$tree" = x1 ] && continue
  for _ in 1 2 3; do
    for mode in in_place out; do
      for tool in "${memory_tools[@]}"; do
        read -r t m <<<"$("${tool}_$mode" "$tree")"
        mb[$tool.$mode.$tree]+="$m "
      done
    done
  done
done
for mode in in_place out; do
  for tool in "${memory_tools[@]}"; do
    line=$(printf '%-18s' "$tool $mode")
    for tree in "${sizes[@]}"; do
      read -ra v <<<"${mb[$tool.$mode.$tree]}"
      line+=" $tree $(printf '%s\n' "${v[@]}" | sort -g | awk '{v[NR] = $1} END {printf "%5d (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR]}')"
    done
    echo "$line"
  done
done
