#!/usr/bin/env python3
"""Precision and recall of the analysis's verdict on inline scripts, against node.

    bench/script_breaks.py BUILD [PAGES_PER_PACKAGE]

Every distinct inline JavaScript of the sampled pages (bench/sample_pages.py) is written
out as it stands and as the default rules join it (BUILD/bench/page_tool scripts). A
script counts as broken when `node --check` accepts the original and refuses the joined
one; and, more widely, when the original tokenizes and the joined one gives other tokens
(acorn, bench/same_tokens.js), which also catches code that a // swallows silently."""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

build = sys.argv[1]
per_package = sys.argv[2] if len(sys.argv) > 2 else "400"
here = os.path.dirname(os.path.abspath(__file__))
tool = os.path.join(build, "bench", "page_tool")
pages = subprocess.run([sys.executable, os.path.join(here, "sample_pages.py"), "/usr/share/doc",
                        per_package], capture_output=True, text=True, check=True).stdout.split()

work = tempfile.mkdtemp(prefix="script-breaks-")
# A copy of the tool, so that a build meanwhile changes nothing.
tool = shutil.copy(tool, work)


def scripts(page):
    return subprocess.run([tool, "scripts", page, work], capture_output=True, text=True).stdout


flagged = {}
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
    for out in pool.map(scripts, pages):
        for line in out.split("\n"):
            if line:
                name, verdict = line.split()
                flagged[name] = verdict == "1"


def parses(path):
    return subprocess.run(["node", "--check", path], capture_output=True).returncode == 0


def check(name):
    base = os.path.join(work, name)
    return name, parses(base + ".js"), parses(base + ".joined.js")


with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
    results = list(pool.map(check, sorted(flagged)))
tokens = subprocess.run(["node", os.path.join(here, "same_tokens.js")], cwd=work,
                        input="\n".join(sorted(flagged)), capture_output=True, text=True,
                        env=dict(os.environ, NODE_PATH="/usr/share/nodejs")).stdout
differs = {n: v == "differs" for n, v in (l.split() for l in tokens.split("\n") if l)}


def score(title, truth):
    tp = sum(1 for n in truth if truth[n] and flagged[n])
    fp = sum(1 for n in truth if not truth[n] and flagged[n])
    fn = sum(1 for n in truth if truth[n] and not flagged[n])
    precision = tp / (tp + fp) if tp + fp else 1.0
    recall = tp / (tp + fn) if tp + fn else 1.0
    print(f"| {title} | {len(truth)} | {tp + fn} | {tp + fp} | {tp} | {fp} | {fn} | "
          f"{precision:.3f} | {recall:.3f} |")


valid = {n: joined_ok for n, ok, joined_ok in results if ok}
print(f"{len(pages)} pages, {len(flagged)} distinct inline scripts, {len(valid)} parse")
print("| broken when | scripts | broken | flagged | both | flagged only | broken only "
      "| precision | recall |")
print("|---|---|---|---|---|---|---|---|---|")
score("`node --check` refuses the joined script", {n: not j for n, j in valid.items()})
score("... or its tokens differ (acorn)",
      {n: (not j) or differs.get(n, False) for n, j in valid.items()})
misses = [n for n, j in valid.items() if (not j or differs.get(n)) != flagged[n]]
print("disagreements kept in", work, ":", " ".join(sorted(misses)[:40]))
