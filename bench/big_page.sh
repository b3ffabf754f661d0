#!/usr/bin/env bash
# One big page through qor against cat and dd in the same sitting, interleaved: medians of
# wall-clock seconds over RUNS runs, and their ratios; -q runs skip the search for warnings;
# within each group of runs, the order turns from round to round.
# Usage: bench/big_page.sh BUILD PAGE
# QOR_OPTIONS replaces the rules' option given to every run, --plain unless set
# (QOR_OPTIONS= for the careful rules, qor's default); BASE=OTHER_BUILD_FOLDER adds that
# build's qor as "base" to every group of runs, to weigh a change against the build before
# it, with the ratio of each round's run to base's in the same round.
set -euo pipefail
build=${1:-build}
page=${2:?a page of about 100 MB}
runs=${RUNS:-9}
read -r -a qor_options <<<"${QOR_OPTIONS---plain}"
qor="$build/src/cli/qor"
base=${BASE:+$BASE/src/cli/qor}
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
declare -A commands=([cat]="cat '$page' > '$out/o'" [pipecat]="cat '$page' | cat > '$out/o'")
builds=(qor)
[ -n "$base" ] && builds+=(base)
for b in "${builds[@]}"; do
  bin=$qor
  [ "$b" = base ] && bin=$base
  q="'$bin' ${qor_options[*]}"
  commands[$b]="$q - < '$page' > '$out/o'"
  commands[${b}q]="$q -q - < '$page' > '$out/o'"
  commands[${b}check]="$q --check '$page'"
  commands[pipe$b]="cat '$page' | $q - > '$out/o'"
  commands[pipe${b}q]="cat '$page' | $q -q - > '$out/o'"
  # The copy in place is made and flushed before the clock starts; see in_place.
  commands[inplace$b]="$q --backup-dir '$out/bk' '$out/p.htm'"
  commands[inplace${b}q]="$q -q --backup-dir '$out/bk' '$out/p.htm'"
done
commands[dd]="dd if='$out/p.htm' of='$out/d1' bs=1M conv=fsync status=none; dd if='$out/p.htm' of='$out/d2' bs=1M conv=fsync status=none"
# Runs the commands named in order, each round starting one further along: a run right
# after another kind of run is slower or faster for it (the first read of a pipe after
# `cat | cat` is slower by up to a half), and each command then takes each place in turn.
# A run in place (or dd) gets a fresh copy of the page, on disk, and leaves nothing behind.
rotated() {
  local round=$1
  shift
  local names=("$@") k
  for ((k = 0; k < ${#names[@]}; k++)); do
    local name=${names[$(((k + round) % ${#names[@]}))]}
    case $name in inplace* | dd) cp "$page" "$out/p.htm" && sync ;; esac
    times[$name]+="$(seconds sh -c "${commands[$name]}") "
    rm -rf "$out/bk" "$out/p.htm" "$out/d1" "$out/d2"
  done
}
group() { local prefix=$1 suffix=$2 b; for b in "${builds[@]}"; do echo "$prefix$b$suffix"; done; }
# Every run writes over an output file of the page's size, the first round's too.
cp "$page" "$out/o"
for ((i = 0; i < runs; i++)); do
  rotated "$i" cat $(group "" "") $(group "" q) $(group "" check)
  rotated "$i" pipecat $(group pipe "") $(group pipe q)
  rotated "$i" dd $(group inplace "") $(group inplace q)
  echo "round $((i + 1)) done" >&2
done
keys=(cat pipecat dd $(group "" "") $(group "" q) $(group "" check) $(group pipe "") $(group pipe q)
  $(group inplace "") $(group inplace q))
for key in "${keys[@]}"; do
  m=$(tr ' ' '\n' <<<"${times[$key]}" | grep . | median)
  declare "med_$key=$m"
  printf '%-14s median %s s  (%s)\n' "$key" "$m" "${times[$key]}"
done
# The median and range of the ratio of each round's run to another in the same round.
spread() {
  paste -d' ' <(tr ' ' '\n' <<<"${times[$1]}" | grep .) <(tr ' ' '\n' <<<"${times[$2]}" | grep .) |
    awk '{ print $1 / $2 }' | sort -g |
    awk '{ r[NR] = $1 } END { printf "%.2f (%.2f to %.2f)", NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2, r[1], r[NR] }'
}
for b in "${builds[@]}"; do
  echo "$b, ratio of medians, then per round: median (range)"
  for row in "$b cat qor - < page > out       / cat page > out" \
    "${b}q cat qor -q - < page > out    / cat page > out" \
    "${b}check cat qor --check page         / cat page > out" \
    "pipe$b pipecat cat page | qor -         / cat page | cat" \
    "pipe${b}q pipecat cat page | qor -q -      / cat page | cat" \
    "inplace$b dd qor in place, durable    / dd conv=fsync x2" \
    "inplace${b}q dd the same with -q         / dd conv=fsync x2"; do
    read -r key yard text <<<"$row"
    a=med_$key y=med_$yard
    printf '  %-46s %.2f  %s\n' "$text" "$(awk -v a="${!a}" -v y="${!y}" 'BEGIN {print a / y}')" "$(spread "$key" "$yard")"
  done
done
if [ -n "$base" ]; then
  echo "qor / base, ratio of medians, then per round: median (range)"
  for key in "" q check; do
    for where in "" pipe inplace; do
      [ "$where$key" = pipecheck ] || [ "$where$key" = inplacecheck ] && continue
      a=med_${where}qor$key b=med_${where}base$key
      printf '  %-14s %.2f  %s\n' "${where:-file}${key:+ $key}" \
        "$(awk -v a="${!a}" -v b="${!b}" 'BEGIN {print a / b}')" "$(spread "${where}qor$key" "${where}base$key")"
    done
  done
fi
for b in "${builds[@]}"; do
  bin=$qor
  [ "$b" = base ] && bin=$base
  echo "$b peak memory, file: $(peak "$bin" "${qor_options[@]}" - < "$page") KB; pipe: $(peak sh -c "cat '$page' | '$bin' ${qor_options[*]} -") KB (page: $(($(stat -c %s "$page") / 1024)) KB)"
done
