#!/usr/bin/env python3
"""Renders real pages in headless Chromium as they are and as each tool leaves them, and
counts the pages that look, read and behave the same.

    bench/render_check.py BUILD [--pages 900] [--per-package 100] [--jobs 8] [--out DIR]

Pages are the HTML of the documentation under /usr/share/doc (bench/sample_pages.py, each
folder once however many packages link to it), spread evenly over the sorted list. Each
page is compressed by BUILD's qor by its own path, so that careful mode reads the
stylesheets it links: `qor -o - PAGE` (careful mode) and `qor --plain -o - PAGE` (the usual
rules); beside them Debian's `minify --type=html` and `htmlmin -c`. A tool that refuses a
page leaves it as it was.

Each version gets a <base> pointing at the page's folder, so that its styles, pictures and
scripts load, a first script that notes the window's globals and a last one that, near the
end of 10 s of virtual time, stores the text as laid out (document.body.innerText) and the
globals the page made (names, types, and the values of numbers, strings and booleans; a
run of ten digits or more in a name, as in jQuery's random expando, is one mark).
Every render is a new Chromium with an empty profile, offline. A version renders the same
when its screenshot (1280 x 2000) is the original's pixel for pixel, its text and globals
are the same and it logs no "Uncaught" error that the original does not.

The original is rendered twice; a page whose two renders look or read different is left
out. Some pages change with the moment their scripts come in (Doxygen's tree), in the
original as in any version, so a version that differs is rendered once more and the
original up to five times in all, and it counts as changed only if neither of its renders
matches any render of the original.

The warnings are `qor --plain --check PAGE`, held against whether the usual rules change
the render: precision is the share of warned pages that do change, recall the share of
changed pages that were warned.

Prints the table and every page careful mode changes, with what changed; writes all the
findings (every tool's changed pages, the warnings' misses, the texts of changed pages) to
DIR, by default a new folder under /tmp; pages.jsonl there grows page by page as the run
goes."""
import argparse
import concurrent.futures
import hashlib
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser(description="Render real pages before and after each tool.")
parser.add_argument("build", help="the build folder holding src/cli/qor")
parser.add_argument("--pages", type=int, default=900, help="pages to render (default 900)")
parser.add_argument("--per-package", type=int, default=100,
                    help="at most this many pages of one package (default 100)")
parser.add_argument("--jobs", type=int, default=8, help="Chromiums at once (default 8)")
parser.add_argument("--out", help="folder for the findings (default: a new one under /tmp)")
args = parser.parse_args()

here = os.path.dirname(os.path.abspath(__file__))
chromium = next((found for name in ("chromium", "chromium-browser", "google-chrome")
                 if (found := shutil.which(name))), None)
if not chromium:
    sys.exit("render_check: no chromium on PATH (scripts/setup --bench installs it)")
for name in ("minify", "htmlmin"):
    if not shutil.which(name):
        sys.exit(f"render_check: no {name} on PATH (scripts/setup --bench installs it)")
out = args.out or tempfile.mkdtemp(prefix="render-check-", dir="/tmp")
os.makedirs(out, exist_ok=True)
work = tempfile.mkdtemp(prefix="render-work-")
# A copy of qor, so that a build meanwhile changes nothing.
qor = shutil.copy(os.path.join(args.build, "src", "cli", "qor"), work)

listed = subprocess.run([sys.executable, os.path.join(here, "sample_pages.py"), "/usr/share/doc",
                         str(args.per_package)], capture_output=True, text=True,
                        check=True).stdout.splitlines()
# Packages that share a folder by a link list the same pages under each name.
pages, seen_real = [], set()
for page in listed:
    real = os.path.realpath(page)
    if real not in seen_real:
        seen_real.add(real)
        pages.append(real)
if len(pages) > args.pages:
    pages = [pages[i * len(pages) // args.pages] for i in range(args.pages)]

flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--window-size=1280,2000", "--enable-logging=stderr", "--v=0",
         # Offline, as the measurement must be: no name resolves. Timers and loads run on
         # virtual time, 10 s of it, so that scripts that fill a page bit by bit have done
         # so whatever the machine's load.
         "--host-resolver-rules=MAP * ~NOTFOUND", "--virtual-time-budget=10000",
         "--run-all-compositor-stages-before-draw"]
if os.getuid() == 0:
    flags.append("--no-sandbox")

# The probes are files of their own, so that each version grows by a few bytes only and a
# <meta charset> stays within the bytes the browser looks at first.
HEAD_PROBE = os.path.join(work, "probe-head.js")
TAIL_PROBE = os.path.join(work, "probe-tail.js")
open(HEAD_PROBE, "w").write("window.__qorBefore = new Set(Object.getOwnPropertyNames(window));\n")
open(TAIL_PROBE, "w").write(r"""(function () {
  function note() {
    var root = document.documentElement, made = {};
    Object.getOwnPropertyNames(window).forEach(function (name) {
      if (name.indexOf('__qor') === 0 || (window.__qorBefore && window.__qorBefore.has(name))) return;
      var value, kind, key = name.replace(/[0-9]{10,}/g, '#');
      try { value = window[name]; kind = typeof value; } catch (e) { kind = 'unreadable'; }
      made[key] = (kind === 'number' || kind === 'string' || kind === 'boolean')
          ? kind + ':' + String(value).slice(0, 200) : kind;
    });
    var names = Object.keys(made).sort(), sorted = {};
    names.forEach(function (name) { sorted[name] = made[name]; });
    root.setAttribute('data-qor-text', document.body ? document.body.innerText : '');
    root.setAttribute('data-qor-globals', JSON.stringify(sorted));
  }
  note();
  setTimeout(note, 9000);
})();
""")
HEAD = f'<script src="file://{HEAD_PROBE}"></script>'.encode()
TAIL = f'<script src="file://{TAIL_PROBE}"></script>'.encode()
TOOLS = ["careful", "plain", "minify", "htmlmin"]
NAMES = {"careful": "careful mode", "plain": "usual rules (`--plain`)",
         "minify": "Debian's `minify`", "htmlmin": "`htmlmin -c`"}


def run_tool(command):
    """The tool's output, or None when it refuses the page or fails."""
    try:
        done = subprocess.run(command, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout if done.returncode == 0 and done.stdout else None


def versions(page):
    original = open(page, "rb").read()
    made = {
        "careful": run_tool([qor, "-q", "-j", "1", "-o", "-", page]),
        "plain": run_tool([qor, "-q", "-j", "1", "--plain", "-o", "-", page]),
        "minify": run_tool(["minify", "--type=html", page]),
        "htmlmin": run_tool(["htmlmin", "-c", page]),
    }
    refused = [tool for tool, text in made.items() if text is None]
    return original, {tool: original if text is None else text for tool, text in made.items()}, refused


def prepare(text, folder):
    base = b'<base href="file://' + folder.encode() + b'/">'
    doctype = re.search(rb"<!doctype[^>]*>", text[:4096], re.IGNORECASE)
    at = doctype.end() if doctype else 3 if text.startswith(b"\xef\xbb\xbf") else 0
    return text[:at] + base + HEAD + text[at:] + TAIL


def render(path):
    """What one render shows: the screenshot's hash, the text, the globals and the
    uncaught errors; None when Chromium gave no picture."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    picture_path = path + ".png"
    try:
        run = subprocess.run([chromium, *flags, "--user-data-dir=" + profile,
                              "--screenshot=" + picture_path, "--dump-dom", "file://" + path],
                             capture_output=True, timeout=90)
    except subprocess.TimeoutExpired:
        return None
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    try:
        picture = hashlib.sha256(open(picture_path, "rb").read()).hexdigest()
        os.remove(picture_path)
    except OSError:
        return None
    dom = run.stdout.decode("utf-8", "replace")
    text = re.search(r'data-qor-text="([^"]*)"', dom)
    made = re.search(r'data-qor-globals="([^"]*)"', dom)
    # An error is its message alone: joining lines moves where it comes from.
    errors = sorted({re.sub(r", source: .*", "", line.split("] ", 1)[-1]).strip()
                     for line in run.stderr.decode("utf-8", "replace").split("\n")
                     if ":CONSOLE" in line and "Uncaught" in line})
    return {"picture": picture,
            "text": html.unescape(text.group(1)) if text else None,
            "globals": html.unescape(made.group(1)) if made else None,
            "errors": errors}


def differences(version, original, original_errors):
    found = []
    if version["picture"] != original["picture"] or version["text"] != original["text"]:
        found.append("look or text")
    if version["globals"] != original["globals"]:
        found.append("globals")
    if any(e not in original_errors for e in version["errors"]):
        found.append("script errors")
    return found


def check(index_page):
    index, page = index_page
    folder = os.path.join(work, str(index))
    os.makedirs(folder)
    result = {"page": page}
    began = time.time()
    try:
        original, made, refused = versions(page)
        result["refused"] = refused
        result["sizes"] = {"original": len(original), **{t: len(made[t]) for t in TOOLS}}
        check_run = subprocess.run([qor, "--plain", "--check", page], capture_output=True)
        result["warnings"] = [line for line in check_run.stderr.decode("utf-8", "replace")
                              .split("\n") if ": warning: " in line]
        source_folder = os.path.dirname(page)

        def render_text(name, text, n):
            path = os.path.join(folder, f"{name}-{n}.html")
            open(path, "wb").write(prepare(text, source_folder))
            return render(path)

        originals = [render_text("original", original, n) for n in (1, 2)]
        if None in originals or (originals[0]["picture"], originals[0]["text"]) != (
                originals[1]["picture"], originals[1]["text"]):
            result["stable"] = False
            return result
        result["stable"] = True
        verdicts, by_bytes = {}, {}
        errors_seen = set().union(*(o["errors"] for o in originals))
        for tool in TOOLS:
            if made[tool] == original:
                verdicts[tool] = {"changed": [], "renders": 0}
                continue
            if made[tool] in by_bytes:  # another tool made the same bytes
                verdicts[tool] = by_bytes[made[tool]]
                continue
            renders = [render_text(tool, made[tool], 1)]

            def best():
                tries = [differences(v, o, errors_seen) if v else ["no render"]
                         for v in renders for o in originals]
                return min(tries, key=len)

            changed = best()
            if changed:
                # Timing: render the version again, and the original up to five times in
                # all, until a render of each matches.
                renders.append(render_text(tool, made[tool], 2))
                changed = best()
                while changed and len(originals) < 5:
                    again = render_text("original", original, len(originals) + 1)
                    if not again:
                        break
                    originals.append(again)
                    errors_seen |= set(again["errors"])
                    changed = best()
            verdicts[tool] = {"changed": changed, "renders": len(renders)}
            if changed:
                first = renders[0] or {}
                verdicts[tool].update({k: first.get(k) for k in ("text", "globals", "errors")})
            by_bytes[made[tool]] = verdicts[tool]
        result["verdicts"] = verdicts
        if any(v["changed"] for v in verdicts.values()):
            result["original"] = {k: originals[0][k] for k in ("text", "globals", "errors")}
        return result
    except Exception as error:  # a page that breaks the measurement is reported, not hidden
        result["stable"] = False
        result["error"] = repr(error)
        return result
    finally:
        result["seconds"] = round(time.time() - began, 1)
        shutil.rmtree(folder, ignore_errors=True)


started = time.time()
print(f"{len(pages)} pages, {args.jobs} Chromiums at once, findings in {out}", flush=True)
# Each page's findings are written as it ends, so that a run cut short still tells.
results = []
with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool, \
        open(os.path.join(out, "pages.jsonl"), "w") as done:
    for n, ended in enumerate(concurrent.futures.as_completed(
            [pool.submit(check, page) for page in enumerate(pages)]), 1):
        results.append(ended.result())
        done.write(json.dumps(results[-1]) + "\n")
        done.flush()
        if n % 50 == 0:
            print(f"  {n} of {len(pages)} pages, {time.time() - started:.0f} s", flush=True)
results.sort(key=lambda r: pages.index(r["page"]))
shutil.rmtree(work, ignore_errors=True)
elapsed = time.time() - started

stable = [r for r in results if r["stable"]]
broken = [r for r in results if "error" in r]
n = len(stable)
total = sum(r["sizes"]["original"] for r in stable)
rows = {
    "render identically": lambda t: sum(not r["verdicts"][t]["changed"] for r in stable),
    "look or read different": lambda t: sum("look or text" in r["verdicts"][t]["changed"]
                                            or "no render" in r["verdicts"][t]["changed"]
                                            for r in stable),
    "new script errors": lambda t: sum("script errors" in r["verdicts"][t]["changed"]
                                       for r in stable),
    "changed globals": lambda t: sum("globals" in r["verdicts"][t]["changed"] for r in stable),
    "refused (left as they were)": lambda t: sum(t in r["refused"] for r in stable),
}
lines = [f"{len(pages)} pages rendered, {n} whose original renders the same twice"
         + (f", {len(broken)} that broke the measurement" if broken else "")
         + f"; {elapsed / 60:.1f} minutes on {args.jobs} Chromiums at once", "",
         f"| {n} pages | " + " | ".join(NAMES[t] for t in TOOLS) + " |",
         "|---|" + "---|" * len(TOOLS)]
for title, count in rows.items():
    cells = []
    for t in TOOLS:
        c = count(t)
        cells.append(f"{c} ({100 * c / n:.1f}%)" if title == "render identically" else str(c))
    lines.append(f"| {title} | " + " | ".join(cells) + " |")
lines.append("| bytes saved | " + " | ".join(
    f"{100 * sum(r['sizes']['original'] - r['sizes'][t] for r in stable) / total:.2f}%"
    for t in TOOLS) + " |")

warned = {r["page"] for r in stable if r["warnings"]}
changed = {r["page"] for r in stable if r["verdicts"]["plain"]["changed"]}
both = warned & changed
precision = len(both) / len(warned) if warned else float("nan")
recall = len(both) / len(changed) if changed else float("nan")
lines += ["", f"Warnings (`qor --plain --check`) against the usual rules' changes: "
          f"precision {precision:.3f} ({len(both)} of {len(warned)} warned pages change), "
          f"recall {recall:.3f} ({len(both)} of {len(changed)} changed pages warned)", ""]
lines.append("Pages careful mode changes:" if any(
    r["verdicts"]["careful"]["changed"] for r in stable) else "Careful mode changes no page.")
for r in stable:
    if r["verdicts"]["careful"]["changed"]:
        lines.append(f"  {r['page']}: {', '.join(r['verdicts']['careful']['changed'])}")
for r in broken:
    lines.append(f"  broke the measurement: {r['page']}: {r['error']}")
report = "\n".join(lines)
print(report)

with open(os.path.join(out, "report.md"), "w") as f:
    f.write(report + "\n")
with open(os.path.join(out, "changed.txt"), "w") as f:
    for t in TOOLS:
        for r in stable:
            if r["verdicts"][t]["changed"]:
                f.write(f"{t}\t{r['page']}\t{', '.join(r['verdicts'][t]['changed'])}\n")
    for page in sorted(warned - changed):
        f.write(f"warned, unchanged\t{page}\t"
                f"{next(r['warnings'] for r in stable if r['page'] == page)}\n")
    for page in sorted(changed - warned):
        f.write(f"changed, not warned\t{page}\t"
                f"{next(r['verdicts']['plain']['changed'] for r in stable if r['page'] == page)}\n")
    for r in results:
        if not r["stable"] and "error" not in r:
            f.write(f"original unstable\t{r['page']}\n")
with open(os.path.join(out, "findings.json"), "w") as f:
    json.dump(results, f, indent=1)
print(f"findings: {out}/report.md, changed.txt, findings.json")
