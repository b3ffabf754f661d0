#!/usr/bin/env python3
"""Prints a fixed sample of the HTML pages under a folder (default /usr/share/doc): from
each package, at most N pages (default 400), spread evenly over its sorted list."""
import os
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/doc"
per_package = int(sys.argv[2]) if len(sys.argv) > 2 else 400
for package in sorted(os.listdir(root)):
    pages = []
    for folder, _, files in os.walk(os.path.join(root, package)):
        pages += [os.path.join(folder, f) for f in files if f.endswith((".html", ".htm"))]
    pages.sort()
    step = max(1, len(pages) // per_package)
    for page in pages[::step][:per_package]:
        if os.path.isfile(page) and os.path.getsize(page) > 0:
            print(page)
