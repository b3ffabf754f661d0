#!/usr/bin/env bash
# The fast paths of a whole run against what they replace, in interleaved rounds: each round
# runs every command once, the order turning from round to round; prints "round name ms".
#   bench/fast_paths.sh PAGE AFTER BEFORE VARIANT > rounds.txt
# AFTER and BEFORE are the qor binaries of this commit and of the one before; VARIANT is
# qor built with the search for warnings of standard input left until it is read.
set -u
page=$1; after=$2; before=$3; variant=$4; runs=${RUNS:-11}; out=$(mktemp -d)
declare -A cmd=(
  [avx2]="$after --plain -q - < $page > $out/o"
  [sse2]="TARVIK_VECTORS=sse2 $after --plain -q - < $page > $out/o"
  [pipe_growing]="cat $page | $after --plain - > $out/o"
  [pipe_after_read]="cat $page | $variant --plain - > $out/o"
  [before]="$before --plain - < $page > $out/o"
  [after]="$after --plain - < $page > $out/o"
  [before_pipe]="cat $page | $before --plain - > $out/o"
)
names=(avx2 sse2 pipe_growing pipe_after_read before after before_pipe)
for ((r=0; r<runs; r++)); do
  for ((k=0; k<${#names[@]}; k++)); do
    n=${names[$(( (k + r) % ${#names[@]} ))]}
    s=$(date +%s%N); bash -c "${cmd[$n]}" >/dev/null 2>&1; e=$(date +%s%N)
    echo "$r $n $(( (e - s) / 1000000 ))"
  done
done
rm -rf "$out"
