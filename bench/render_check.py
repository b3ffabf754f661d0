#!/usr/bin/env python3
"""Renders real pages in headless Chromium as they are and as each tool leaves them, and
counts the pages that look and read the same.

    bench/render_check.py BUILD [PAGES_PER_PACKAGE] [MAX_PAGES]

Pages come from bench/sample_pages.py. Each version (the original; the default rules and
careful mode, by BUILD/bench/page_tool; Debian's minify) gets a <base> pointing at the
page's folder, so that its styles, pictures and scripts load, and a last script that
stores document.body.innerText, the text as laid out. A version renders unchanged when its
screenshot (1280 x 2000 pixels) is the original's pixel for pixel and its text is the
same; a new script error is an "Uncaught" message that the original does not log. Pages
whose original renders differently twice (clocks, randomness) are left out.
Prints the table for the README, then the first pages that changed for each tool."""
import concurrent.futures
import hashlib
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile

build = sys.argv[1]
per_package = sys.argv[2] if len(sys.argv) > 2 else "30"
max_pages = int(sys.argv[3]) if len(sys.argv) > 3 else 400
here = os.path.dirname(os.path.abspath(__file__))
tool = os.path.join(build, "bench", "page_tool")
pages = subprocess.run([sys.executable, os.path.join(here, "sample_pages.py"), "/usr/share/doc",
                        per_package], capture_output=True, text=True, check=True).stdout.split()
pages = pages[:: max(1, len(pages) // max_pages)][:max_pages]
work = tempfile.mkdtemp(prefix="render-check-")
# A copy of the tool, so that a build meanwhile changes nothing.
tool = shutil.copy(tool, work)
flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--window-size=1280,2000", "--enable-logging=stderr", "--v=0",
         # Offline, as the measurement must be: no name resolves. Timers and loads run on
         # virtual time, 10 s of it, so that scripts that fill a page bit by bit (Doxygen's
         # tree) have done so whatever the machine's load.
         "--host-resolver-rules=MAP * ~NOTFOUND", "--virtual-time-budget=10000",
         "--run-all-compositor-stages-before-draw"]
if os.getuid() == 0:
    flags.append("--no-sandbox")
PROBE = (b"<script>document.documentElement.setAttribute('data-qor-text',"
         b"document.body ? document.body.innerText : '')</script>")


def versions(page):
    original = open(page, "rb").read()
    made = {"original": original, "again": original}
    for mode in ("default", "careful"):
        made[mode] = subprocess.run([tool, mode, page], capture_output=True).stdout
    made["minify"] = subprocess.run(["minify", "--type=html", page], capture_output=True).stdout
    return made


def prepare(text, folder):
    base = b'<base href="file://' + folder.encode() + b'/">'
    doctype = re.search(rb"<!doctype[^>]*>", text[:4096], re.IGNORECASE)
    at = doctype.end() if doctype else 0
    return text[:at] + base + text[at:] + PROBE


def render(path):
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    try:
        run = subprocess.run(["chromium", *flags, "--user-data-dir=" + profile,
                              "--screenshot=" + path + ".png", "--dump-dom", "file://" + path],
                             capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None, None, []
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    dom = run.stdout.decode("utf-8", "replace")
    found = re.search(r'data-qor-text="([^"]*)"', dom)
    text = html.unescape(found.group(1)) if found else None
    errors = sorted(re.sub(r"source: .*", "", line.split("CONSOLE", 1)[1])
                    for line in run.stderr.decode("utf-8", "replace").split("\n")
                    if "CONSOLE" in line and "Uncaught" in line)
    try:
        picture = hashlib.sha256(open(path + ".png", "rb").read()).hexdigest()
        os.remove(path + ".png")
    except OSError:
        picture = None
    return picture, text, errors


def check(index_page):
    index, page = index_page
    folder = os.path.join(work, str(index))
    os.makedirs(folder)
    made = versions(page)
    seen = {}
    for name, text in made.items():
        path = os.path.join(folder, name + ".html")
        open(path, "wb").write(prepare(text, os.path.dirname(os.path.abspath(page))))
        seen[name] = render(path)
    shutil.rmtree(folder, ignore_errors=True)
    sizes = {name: len(text) for name, text in made.items()}
    return page, seen, sizes


with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
    results = list(pool.map(check, enumerate(pages)))

tools = ["default", "careful", "minify"]
stable = [(p, s, z) for p, s, z in results if s["original"] == s["again"] and s["original"][0]]
print(f"{len(pages)} pages rendered, {len(stable)} render the same twice")
print("| | default rules | careful mode | Debian's `minify` |")
print("|---|---|---|---|")
unchanged = {t: 0 for t in tools}
looks = {t: 0 for t in tools}
errors = {t: 0 for t in tools}
saved = {t: 0 for t in tools}
total = 0
changed_pages = {t: [] for t in tools}
for page, seen, sizes in stable:
    total += sizes["original"]
    original_picture, original_text, original_errors = seen["original"]
    for t in tools:
        picture, text, errs = seen[t]
        saved[t] += sizes["original"] - sizes[t]
        new_errors = len(errs) > len(original_errors) or any(
            e not in original_errors for e in errs)
        same = picture == original_picture and text == original_text
        unchanged[t] += same and not new_errors
        looks[t] += not same
        errors[t] += new_errors
        if not same or new_errors:
            changed_pages[t].append(page)
n = len(stable)
row = lambda title, f: print(f"| {title} | " + " | ".join(f(t) for t in tools) + " |")
row("pages whose render is unchanged", lambda t: f"{unchanged[t]} ({100 * unchanged[t] / n:.1f}%)")
row("pages that look or read different", lambda t: str(looks[t]))
row("pages with new script errors", lambda t: str(errors[t]))
row("bytes saved", lambda t: f"{100 * saved[t] / total:.1f}%")
for t in tools:
    print(t, "changed:", " ".join(changed_pages[t][:15]))
