#!/usr/bin/env bash
# One big page through qor against cat and dd in the same sitting, interleaved: medians of
# wall-clock seconds over RUNS runs, and their ratios; -q runs skip the search for warnings;
# within each group of runs, the order turns from round to round.
# Usage: bench/big_page.sh BUILD PAGE
set -euo pipefail
build=${1:-build}
page=${2:?a page of about 100 MB}
runs=${RUNS:-9}
qor="$build/src/cli/qor"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Wall-clock seconds to the millisecond; /usr/bin/time gives only hundredths.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}
peak() { /usr/bin/time -f %M -o "$out/m" "$@" >/dev/null 2>&1 || true; cat "$out/m"; }

declare -A times
declare -A commands=(
  [cat]="cat '$page' > '$out/o'"
  [qor]="'$qor' --plain - < '$page' > '$out/o'"
  [qorq]="'$qor' --plain -q - < '$page' > '$out/o'"
  [pipecat]="cat '$page' | cat > '$out/o'"
  [pipeqor]="cat '$page' | '$qor' --plain - > '$out/o'"
  [pipeqorq]="cat '$page' | '$qor' --plain -q - > '$out/o'"
)
# Runs the commands named in order, each round starting one further along: a run right
# after another kind of run is slower or faster for it (the first read of a pipe after
# `cat | cat` is slower by up to a half), and each command then takes each place in turn.
rotated() {
  local round=$1
  shift
  local names=("$@") k
  for ((k = 0; k < ${#names[@]}; k++)); do
    local name=${names[$(((k + round) % ${#names[@]}))]}
    times[$name]+="$(seconds sh -c "${commands[$name]}") "
  done
}
# Every run writes over an output file of the page's size, the first round's too.
cp "$page" "$out/o"
for ((i = 0; i < runs; i++)); do
  rotated "$i" cat qor qorq
  rotated "$i" pipecat pipeqor pipeqorq
  cp "$page" "$out/p.htm"
  sync
  times[inplace]+="$(seconds "$qor" --plain --backup-dir "$out/bk" "$out/p.htm") "
  rm -rf "$out/bk" "$out/p.htm"
  cp "$page" "$out/p.htm"
  sync
  times[inplaceq]+="$(seconds "$qor" --plain -q --backup-dir "$out/bk" "$out/p.htm") "
  rm -rf "$out/bk" "$out/p.htm" "$out/d1" "$out/d2"
  cp "$page" "$out/p.htm"
  sync
  bytes=$(stat -c %s "$page")
  times[dd]+="$(seconds sh -c "dd if='$out/p.htm' of='$out/d1' bs=1M conv=fsync status=none; dd if='$out/p.htm' of='$out/d2' bs=1M conv=fsync status=none") "
  rm -f "$out/p.htm" "$out/d1" "$out/d2"
done
for key in cat qor qorq pipecat pipeqor pipeqorq inplace inplaceq dd; do
  m=$(tr ' ' '\n' <<<"${times[$key]}" | grep . | median)
  declare "med_$key=$m"
  printf '%-8s median %s s  (%s)\n' "$key" "$m" "${times[$key]}"
done
# The ratio of each round's run to its yardstick in the same round, lowest and highest.
spread() {
  paste -d' ' <(tr ' ' '\n' <<<"${times[$1]}" | grep .) <(tr ' ' '\n' <<<"${times[$2]}" | grep .) |
    awk '{ r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
         END { printf "%.2f to %.2f", lo, hi }'
}
echo "per round: qor/cat $(spread qor cat), qor -q/cat $(spread qorq cat)," \
  "pipe $(spread pipeqor pipecat), -q $(spread pipeqorq pipecat), in place $(spread inplace dd), -q $(spread inplaceq dd)"
awk -v q="$med_qor" -v qq="$med_qorq" -v c="$med_cat" -v pq="$med_pipeqor" \
    -v pc="$med_pipecat" -v pqq="$med_pipeqorq" -v i="$med_inplace" -v iq="$med_inplaceq" -v d="$med_dd" 'BEGIN {
  printf "qor - < page > out    / cat page > out       %.2f\n", q / c
  printf "qor -q - < page > out / cat page > out       %.2f\n", qq / c
  printf "cat page | qor -      / cat page | cat       %.2f\n", pq / pc
  printf "cat page | qor -q -   / cat page | cat       %.2f\n", pqq / pc
  printf "qor in place, durable / dd conv=fsync x2     %.2f\n", i / d
  printf "the same with -q      / dd conv=fsync x2     %.2f\n", iq / d }'
echo "peak memory, file: $(peak "$qor" - < "$page") KB; pipe: $(peak sh -c "cat '$page' | '$qor' -") KB (page: $(($(stat -c %s "$page") / 1024)) KB)"
