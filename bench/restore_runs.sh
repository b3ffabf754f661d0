#!/usr/bin/env bash
# A restore of a whole site against the run that compressed it, in the same rounds: a
# generated site of 20,000 pages in 200 folders (each folder holding the same 100 names, as
# a site's index.html does), compressed in place with backups and then restored, on a fresh
# copy each round after a sync. Prints each round's times and the ratio restore / compress,
# then their medians.
#   bench/restore_runs.sh [BUILD_FOLDER]      (default: build; ROUNDS=5 sets the rounds)
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-5}
qor=$(realpath "$build/src/cli/qor")
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" qor-restore-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work/site" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(200):
    os.makedirs(f"{root}/d{d}")
    for p in range(100):
        with open(f"{root}/d{d}/page{p}.html", "w") as f:
            f.write(("<html>\n\t<!-- c -->\n  <p>text %d %d</p>\n</html>\n" % (d, p)) * 40)
PY
find "$work/site" -type f | sort | xargs md5sum >"$work/sums"
echo "site: 20,000 pages, $(du -sb "$work/site" | cut -f1) bytes; $(nproc) cores; $rounds rounds"

now() { date +%s%N; }
compress=() restore=() ratio=()
for round in $(seq "$rounds"); do
  rm -rf "$work/run" && cp -a "$work/site" "$work/run" && sync
  start=$(now)
  "$qor" -q --backup-dir "$work/run.bk" "$work/run"
  middle=$(now)
  "$qor" -q --backup-dir "$work/run.bk" --restore "$work/run"
  end=$(now)
  (cd "$work/run" && sed "s|$work/site|.|" "$work/sums" | md5sum -c --quiet) ||
    { echo "round $round: a page was not restored" >&2; exit 1; }
  rm -rf "$work/run.bk"
  c=$(((middle - start) / 1000000)) r=$(((end - middle) / 1000000))
  compress+=("$c") restore+=("$r")
  ratio+=("$(awk -v r="$r" -v c="$c" 'BEGIN { printf "%.2f", r / c }')")
  echo "round $round: compress $c ms, restore $r ms, ratio ${ratio[-1]}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "median: compress $(median "${compress[@]}") ms, restore $(median "${restore[@]}") ms," \
  "ratio $(median "${ratio[@]}") (range $(printf '%s\n' "${ratio[@]}" | sort -n | head -1)" \
  "to $(printf '%s\n' "${ratio[@]}" | sort -n | tail -1))"
