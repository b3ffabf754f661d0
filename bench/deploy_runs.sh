#!/usr/bin/env bash
# A site deployed with qor -d, first into an empty folder and then again after ten of its
# pages were edited, against minify -r -o OUT on the same tree in the same sitting (minify
# has no second run of its own: it does the whole tree again) and cp -a of the tree. The
# tools take turns, who goes first rotating from round to round, each run after a sync.
# Prints the median and range of each run's time and of the per-round ratios.
#   bench/deploy_runs.sh [BUILD_FOLDER]    (default: build; ROUNDS=5 sets the rounds)
# The tree is the Rust documentation that the toolchain ships (rustup's, or Debian's
# rust-doc), pages, scripts, styles, fonts and images alike; TREE=std takes its std folder.
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-5}
qor=$(realpath "$build/src/cli/qor")
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" qor-deploy-XXXXXX)
trap 'rm -rf "$work"' EXIT

rust=
for folder in ~/.rustup/toolchains/stable-*/share/doc/rust/html /usr/share/doc/rust/html; do
  if [ -d "$folder" ]; then rust=$folder; break; fi
done
[ -n "$rust" ] || { echo "no Rust documentation found" >&2; exit 1; }
[ "${TREE:-}" = std ] && rust=$rust/std
cp -a "$rust" "$work/site"
(cd "$work/site" && find . -type f \( -name '*.html' -o -name '*.htm' \) ! -path '*/.*' |
  sort >"$work/pages")
pages=$(wc -l <"$work/pages")
files=$(find "$work/site" -type f | wc -l)
bytes=$(du -sb "$work/site" | cut -f1)
# Ten pages spread over the tree, edited before each second run.
awk -v n="$pages" 'NR % int(n / 10) == 1 && c < 10 {print; c++}' "$work/pages" >"$work/edited"
echo "tree: $files files, $pages of them pages, $((bytes / 1000000)) MB; $(nproc) cores;" \
  "$rounds rounds"

# Runs "$@" after a sync and prints its wall time in ms.
timed() {
  sync
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null || echo "exit status $? from: $*" >&2
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
# Changes the content of the ten pages a little, and gives them a new time.
edit_pages() {
  while read -r page; do printf '<!-- edited %s -->\n' "$1" >>"$work/site/$page"; done \
    <"$work/edited"
}

declare -A ms
tools=(qor minify cp)
for round in $(seq "$rounds"); do
  shift_by=$(( round % ${#tools[@]} ))
  for tool in "${tools[@]:shift_by}" "${tools[@]:0:shift_by}"; do
    rm -rf "$work/out"
    case $tool in
      qor)
        ms[qor.first]+="$(timed "$qor" -q -d "$work/out" "$work/site") "
        edit_pages "$round"
        ms[qor.second]+="$(timed "$qor" -q -d "$work/out" "$work/site") "
        # Only the edited pages were redone: a third run finds all up to date but for them
        # (changed within two seconds, they are done once more).
        "$qor" -d "$work/out" "$work/site" 2>/dev/null | tail -n 1 >"$work/summary"
        ;;
      minify)
        # minify writes below -o the path it was given, so it runs from inside the tree.
        ms[minify.first]+="$(timed sh -c "cd '$work/site' && exec minify -r -o '$work/out/' .") "
        edit_pages "$round"
        ms[minify.second]+="$(timed sh -c "cd '$work/site' && exec minify -r -o '$work/out/' .") "
        ;;
      cp) ms[cp.first]+="$(timed cp -a "$work/site" "$work/out") " ;;
    esac
  done
  echo "round $round done" >&2
done

# Median and range of numbers, one a line.
stats() {
  sort -g | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %9.3f   range %9.3f to %9.3f\n", m, v[1], v[NR] }'
}
# The per-round ratio of two rows.
ratio() {
  read -ra a <<<"${ms[$1]}"
  read -ra b <<<"${ms[$2]}"
  for i in "${!a[@]}"; do awk -v a="${a[$i]}" -v b="${b[$i]}" 'BEGIN {print a / b}'; done | stats
}

echo
echo "time in ms over $rounds rounds"
for row in qor.first qor.second minify.first minify.second cp.first; do
  read -ra v <<<"${ms[$row]}"
  printf '%-16s %s\n' "$row" "$(printf '%s\n' "${v[@]}" | stats)"
  echo "  raw: ${v[*]}"
done
echo
echo "per-round ratios"
printf '%-30s %s\n' "qor first / minify first" "$(ratio qor.first minify.first)"
printf '%-30s %s\n' "qor second / qor first" "$(ratio qor.second qor.first)"
printf '%-30s %s\n' "qor second / minify second" "$(ratio qor.second minify.second)"
printf '%-30s %s\n' "qor first / cp -a" "$(ratio qor.first cp.first)"
echo
echo "qor's third run, the last round: $(cat "$work/summary")"
