#!/usr/bin/env python3
"""check-html-docs.py HTML_DIR LIBRARY.so... | --self-test

Checks the generated HTML reference against the built libraries: every name
a library exports (nm -D --defined-only: functions and data) has an entry of
its own, an anchor followed by its title and a description that is not
empty; and no page is empty (its contents hold text). Lists every fault.
"""
import html.parser
import os
import re
import subprocess
import sys


class Page(html.parser.HTMLParser):
    """The documented entries of one page (name -> anchor) and its text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.entries = {}
        self.empty_entries = []
        self.contents_text = ''
        self._anchor = None
        self._title = None      # text of the h2.memtitle being read
        self._entry = None      # (name, anchor) whose memdoc comes next
        self._memdoc = None     # depth of the open div.memdoc, with its text
        self._memdoc_text = ''
        self._contents = None   # depth of the open div.contents
        self._depth = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = (a.get('class') or '').split()
        if tag == 'div':
            self._depth += 1
            if 'contents' in cls and self._contents is None:
                self._contents = self._depth
            if 'memdoc' in cls and self._entry and self._memdoc is None:
                self._memdoc = self._depth
                self._memdoc_text = ''
        elif tag == 'a' and a.get('id'):
            self._anchor = a['id']
        elif tag == 'h2' and 'memtitle' in cls:
            self._title = ''

    def handle_endtag(self, tag):
        if tag == 'h2' and self._title is not None:
            name = entry_name(self._title)
            if name and self._anchor:
                self.entries.setdefault(name, self._anchor)
                self._entry = (name, self._anchor)
            self._title = None
            self._anchor = None
        elif tag == 'div':
            if self._memdoc == self._depth:
                if not self._memdoc_text.strip():
                    self.empty_entries.append(self._entry[0])
                self._memdoc = None
                self._entry = None
            if self._contents == self._depth:
                self._contents = -1
            self._depth -= 1

    def handle_data(self, data):
        if self._title is not None:
            self._title += data
        if self._memdoc is not None:
            self._memdoc_text += data
        if self._contents is not None and self._contents > 0:
            self.contents_text += data


def entry_name(title):
    """'◆ basalt_log() [1/2]' -> 'basalt_log'."""
    t = title.replace('\u25c6', ' ').replace('\xa0', ' ')
    t = re.sub(r'\[\d+/\d+\]', ' ', t)
    m = re.match(r'\s*([A-Za-z_]\w*)', t)
    return m.group(1) if m else None


def exports(lib):
    """Names a shared library defines in its dynamic symbol table. Version
    node names (absolute symbols) and reserved names (a sanitizer's own) are
    not part of the interface."""
    out = subprocess.run(['nm', '-D', '--defined-only', lib], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3 or parts[1] in ('A', 'a'):
            continue
        name = parts[2].split('@')[0]
        if name in ('_init', '_fini') or name.startswith('__'):
            continue
        names.add(name)
    return names


def read_pages(html_dir):
    pages = {}
    for f in sorted(os.listdir(html_dir)):
        if f.endswith('.html'):
            p = Page()
            with open(os.path.join(html_dir, f), encoding='utf-8') as fh:
                p.feed(fh.read())
            pages[f] = p
    return pages


def faults(pages, wanted):
    """Every fault found, as text: empty pages, entries without a
    description, exported names without an entry, two names on one anchor."""
    found = []
    if not pages:
        return ['no HTML pages']
    where = {}
    for f, p in pages.items():
        if not p.contents_text.strip():
            found.append(f'{f}: the page is empty')
        for name in p.empty_entries:
            found.append(f'{f}: {name} has an empty description')
        for name, anchor in p.entries.items():
            where.setdefault(name, f'{f}#{anchor}')
    owners = {}
    for lib, names in wanted.items():
        for name in sorted(names):
            if name not in where:
                found.append(f'{lib}: {name} has no entry in the reference')
            else:
                owners.setdefault(where[name], []).append(name)
    for anchor, names in owners.items():
        if len(names) > 1:
            found.append(f'{anchor}: one anchor for {", ".join(names)}')
    return found


SELF_TEST = {
    'ok.html': '<div class="contents"><a id="ga1"></a>'
               '<h2 class="memtitle"><span class="permalink"><a href="#ga1">&#9670;&#160;</a>'
               '</span>demo_open() <span class="overload">[1/2]</span></h2>'
               '<div class="memitem"><div class="memdoc"><p>Opens.</p></div></div></div>',
    'bare.html': '<div class="contents"><a id="ga2"></a><h2 class="memtitle">demo_close()</h2>'
                 '<div class="memitem"><div class="memdoc">\n</div></div></div>',
    'empty.html': '<div class="header"><div class="title">Nothing</div></div>'
                  '<div class="contents">\n<div class="textblock"> </div></div>',
}


def self_test():
    pages = {}
    for f, text in SELF_TEST.items():
        p = Page()
        p.feed(text)
        pages[f] = p
    got = faults(pages, {'libdemo.so': {'demo_open', 'demo_close', 'demo_gone'}})
    want = ['bare.html: demo_close has an empty description',
            'empty.html: the page is empty',
            'libdemo.so: demo_gone has no entry in the reference']
    if sorted(got) != want:
        print(f'self-test: found {got}, expected {want}')
        return 1
    print('self-test passed')
    return 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) < 3:
        print(__doc__)
        return 2
    html_dir = argv[1]
    if not os.path.isdir(html_dir):
        print(f'{html_dir}: no reference was built (target docs)')
        return 1
    wanted = {os.path.basename(lib): exports(lib) for lib in argv[2:]}
    pages = read_pages(html_dir)
    found = faults(pages, wanted)
    for f in found:
        print(f)
    total = sum(len(n) for n in wanted.values())
    print(f'{len(pages)} pages, {total} exported names checked, {len(found)} fault(s)')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
