#!/usr/bin/env python3
"""docs.py DOXYGEN DOXYFILE STAGE_DIR HTML_DIR INPUT...

Builds the HTML reference afresh from the INPUT files (headers and pages),
copied into STAGE_DIR, the Doxyfile's one INPUT directory: pages of a
previous run that no longer exist are not left behind. Fails on Doxygen's
warnings (an undocumented function, type, macro or value, a broken
reference, a bad command), listing them under the INPUT files' own paths.
An undocumented struct field is the one warning let through: a record's own
comment describes its fields where they need it. The log file is the
Doxyfile's WARN_LOGFILE.
"""
import os
import re
import shutil
import subprocess
import sys

FIELD = re.compile(r'warning: Member .* \(variable\) of (struct|union) \S+ is not documented\.$')


def warnings(log):
    """The log's warnings, each with its continuation lines."""
    out = []
    for line in log.splitlines():
        if line[:1].isspace() and out:
            out[-1] += '\n' + line
        elif line.strip():
            out.append(line)
    return out


def logfile(doxyfile):
    with open(doxyfile, encoding='utf-8') as f:
        for line in f:
            m = re.match(r'\s*WARN_LOGFILE\s*=\s*(\S+)', line)
            if m:
                return m.group(1)
    sys.exit(f'{doxyfile}: no WARN_LOGFILE')


def stage(inputs, stage_dir):
    """Copies inputs into stage_dir; returns staged path -> input path."""
    shutil.rmtree(stage_dir, ignore_errors=True)
    os.makedirs(stage_dir)
    origin = {}
    for path in inputs:
        staged = os.path.join(stage_dir, os.path.basename(path))
        if staged in origin:
            sys.exit(f'{path}: a second input named {os.path.basename(path)}')
        shutil.copyfile(path, staged)
        origin[staged] = os.path.abspath(path)
    return origin


def main(argv):
    if len(argv) < 6:
        print(__doc__)
        return 2
    doxygen, doxyfile, stage_dir, html = argv[1:5]
    origin = stage(argv[5:], os.path.abspath(stage_dir))
    shutil.rmtree(html, ignore_errors=True)
    log = logfile(doxyfile)
    if subprocess.run([doxygen, doxyfile]).returncode != 0:
        return 1
    with open(log, encoding='utf-8') as f:
        # A warning may come once per place the entry is listed.
        bad = list(dict.fromkeys(w for w in warnings(f.read())
                                 if not FIELD.search(w.split('\n')[0])))
    for w in bad:
        for staged, path in origin.items():
            w = w.replace(staged, path)
        print(w)
    if bad:
        print(f'{len(bad)} documentation warning(s); the reference is not complete')
        shutil.rmtree(html, ignore_errors=True)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
