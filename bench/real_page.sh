#!/usr/bin/env bash
# Writes a page of real HTML for the engine benchmark: the HTML pages below DIR (by default
# the documentation installed under /usr/share/doc), in name order, joined and cut at 100 MB.
#   bench/real_page.sh /tmp/real.html [DIR] && build/bench/compress_bench --real-page /tmp/real.html
set -eu
out=${1:?usage: real_page.sh OUTPUT [DIR]}
dir=${2:-/usr/share/doc}
# head stops reading at 100 MB, which ends cat by a broken pipe.
find "$dir" -name '*.html' -type f -print0 | LC_ALL=C sort -z |
  xargs -0 cat 2>/dev/null | head -c 100000000 >"$out"
