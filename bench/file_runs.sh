#!/usr/bin/env bash
# Whole file-to-file runs of qor on a generated 100 MB page and on one 100 MB line, each the
# best of five, with peak memory, against dd copying the same bytes, with and without a flush.
#   bench/file_runs.sh [BUILD_FOLDER]      (default: build)
set -euo pipefail
build=${1:-build}
qor=$build/src/cli/qor
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" qor-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/bench/compress_bench" --make-page "$work/page.htm"
"$build/bench/compress_bench" --make-page "$work/line.htm" --one-line

# Best wall time in ms and the peak memory in MB of five runs of "$@"; $setup runs before each.
best() {
  local best_ms=999999 peak=0
  for _ in 1 2 3 4 5; do
    eval "$setup"
    local start end kb
    start=$(date +%s%N)
    /usr/bin/time -o "$work/time" -f %M "$@" >"$work/out"
    end=$(date +%s%N)
    kb=$(tail -n 1 "$work/time")
    local ms=$(( (end - start) / 1000000 ))
    (( ms < best_ms )) && best_ms=$ms
    (( kb / 1024 > peak )) && peak=$(( kb / 1024 ))
  done
  echo "$best_ms $peak"
}

printf '%-6s %-34s %8s %9s %8s\n' page run ms MB/s "peak MB"
for kind in page line; do
  input=$work/$kind.htm
  size=$(stat -c %s "$input")
  cat "$input" >/dev/null
  report() {
    read -r ms peak <<<"$2"
    printf '%-6s %-34s %8d %9d %8d\n' "$kind" "$1" "$ms" $(( size / 1000 / (ms > 0 ? ms : 1) )) "$peak"
  }
  setup=":"
  report "qor - < page > out" "$(best sh -c "exec '$qor' --plain -q - < '$input'")"
  report "dd < page > out (the copy alone)" "$(best sh -c "exec dd bs=4M status=none < '$input'")"
  setup="cp '$input' '$work/in.htm'; rm -rf '$work/Backup'; sync"
  report "qor in place (backup, both flushed)" "$(best "$qor" --plain -q --backup-dir "$work/Backup" "$work/in.htm")"
  # As in the run, the backup is a new file and the output replaces the page's old bytes.
  setup="rm -f '$work/dd1'; cp '$input' '$work/dd2'; sync"
  report "dd backup + output, conv=fsync" \
    "$(best sh -c "dd if='$input' of='$work/dd1' bs=4M conv=fsync status=none &&
                   dd if='$input' of='$work/dd2' bs=4M conv=fsync status=none")"
done
