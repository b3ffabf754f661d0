#!/usr/bin/env bash
# Writes a page of real HTML for the engine benchmark: the documentation pages installed
# under /usr/share/doc, in name order, joined and cut at 100 MB.
#   bench/real_page.sh /tmp/real.html && build/bench/compress_bench --real-page /tmp/real.html
set -eu
out=${1:?usage: real_page.sh OUTPUT}
# head stops reading at 100 MB, which ends cat by a broken pipe.
find /usr/share/doc -name '*.html' -type f -print0 | LC_ALL=C sort -z |
  xargs -0 cat 2>/dev/null | head -c 100000000 >"$out"
