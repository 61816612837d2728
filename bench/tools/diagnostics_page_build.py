"""The python3 side of bench/diagnostics_page.cpp: reads the page the relay built (the file named by the
argument), takes its rows and site options apart (not timed), then builds the same text again from the
plain values with html.escape and str.join, best of the passes given. Prints the best seconds; exits 1
when the text built is not the page."""

import html
import re
import sys
import time

page = open(sys.argv[1], encoding="utf-8").read()
passes = int(sys.argv[2])
# Static text and escaped values alternate: row labels, row values and site URLs are the values.
pattern = re.compile(r"(<li>)([^<]*?)(: )([^<]*)(</li>)|(<option>)([^<]*)(</option>)")
pieces = []
at = 0
for m in pattern.finditer(page):
    if m.group(1):
        pieces += [(page[at:m.start()] + "<li>", html.unescape(m.group(2))), (": ", html.unescape(m.group(4)))]
        at = m.end() - len("</li>")
    else:
        pieces.append((page[at:m.start()] + "<option>", html.unescape(m.group(7))))
        at = m.end() - len("</option>")
tail = page[at:]

best = 1e9
for _ in range(passes):
    t = time.perf_counter()
    built = "".join([s + html.escape(v) for s, v in pieces]) + tail
    best = min(best, time.perf_counter() - t)
if built != page:
    sys.exit(1)
print(best)
