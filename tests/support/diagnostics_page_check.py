"""Reads an HTML page (file named by the argument) with html.parser and prints every fault it finds, one a
line: an element closed out of order or left open, an id seen twice, or a tag outside the page's own set
(a raw "<" from a value turns into one). Nothing printed: the page is well formed."""

import sys
from html.parser import HTMLParser

VOID = {"br", "hr", "input", "link"}
KNOWN = VOID | {"html", "head", "title", "script", "body", "div", "ul", "li", "a", "form", "select", "option", "button"}


class Checker(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.ids = set()
        self.faults = []

    def handle_starttag(self, tag, attrs):
        if tag not in KNOWN:
            self.faults.append("unknown tag <%s> at %s" % (tag, self.getpos()))
        for name, value in attrs:
            if name == "id":
                if value in self.ids:
                    self.faults.append("id %r twice" % value)
                self.ids.add(value)
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            self.faults.append("end tag of void <%s>" % tag)
        elif not self.stack or self.stack[-1] != tag:
            self.faults.append("</%s> closes %r at %s" % (tag, self.stack[-1:] or None, self.getpos()))
        else:
            self.stack.pop()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    checker = Checker()
    checker.feed(text)
    checker.close()
    for fault in checker.faults:
        print(fault)
    if checker.stack:
        print("left open: %s" % checker.stack)


main()
