#!/usr/bin/env python3
"""check-header-docs.py HEADER... | --self-test

Fails, naming each one, when a public header declares an exported function,
exported data, a type, a callback type or a macro without a comment. A
declaration is documented by a comment that starts on its first line or
follows its end, or by the comment that opens its group: the nearest comment
above it with only declarations (no blank line) in between. Struct fields,
the include guard and the export macros themselves are not checked.
"""
import re
import sys

API = re.compile(r'\b[A-Z][A-Z0-9]*_API\b')
IDENT = re.compile(r'[A-Za-z_]\w*')


def strip_strings(text):
    return re.sub(r'"(\\.|[^"\\])*"', '""', text)


def comment_closes(text):
    """True when a comment opened in text is closed again in text."""
    return text.rfind('*/') > text.rfind('/*')


def entries(lines):
    """Splits a header into (kind, name, first line, documented) entries."""
    out = []
    i, n = 0, len(lines)
    guard = None
    while i < n:
        start = i
        raw = lines[i]
        s = raw.strip()
        if not s:
            out.append(('blank', None, start + 1, False))
            i += 1
        elif s.startswith('//'):
            out.append(('comment', None, start + 1, False))
            i += 1
        elif s.startswith('/*'):
            while not comment_closes(lines[i]) and i + 1 < n:
                i += 1
            out.append(('comment', None, start + 1, False))
            i += 1
        elif s.startswith('extern "C"') and s.endswith('{'):
            out.append(('other', None, start + 1, False))
            i += 1
        elif s.startswith('#'):
            text = raw
            while text.rstrip().endswith('\\') and i + 1 < n:
                i += 1
                text += lines[i]
            has_comment = '/*' in text or '//' in text
            if '/*' in text and not comment_closes(text):
                while i + 1 < n and not comment_closes(lines[i]):
                    i += 1
            i += 1
            m = re.match(r'#\s*(\w+)\s*(\w+)?', s)
            directive, name = m.group(1), m.group(2)
            if directive == 'ifndef' and guard is None:
                guard = name
            if directive != 'define' or name == guard or name.endswith('_API'):
                out.append(('other', None, start + 1, False))
            else:
                out.append(('decl', name, start + 1, has_comment))
        else:
            # A statement: up to a ';' outside braces, or a lone brace line.
            depth, text, first_comment = 0, '', None
            while True:
                line = strip_strings(lines[i])
                code = re.sub(r'/\*.*?\*/', ' ', line)
                code = code.split('//')[0]
                if first_comment is None:
                    first_comment = '/*' in line or '//' in line
                text += code + '\n'
                depth += code.count('{') - code.count('}')
                tail = code.rstrip()
                ends = depth <= 0 and (tail.endswith(';') or tail.endswith('{') or tail == '}')
                if '/*' in line and not comment_closes(line):
                    while i + 1 < n and not comment_closes(lines[i]):
                        i += 1
                if ends or i + 1 >= n:
                    break
                i += 1
            last = lines[i]
            after = last[last.rfind(';') + 1:] if ';' in last else ''
            documented = first_comment or '/*' in after or '//' in after
            i += 1
            name = declared_name(text)
            kind = 'decl' if name else 'other'
            out.append((kind, name, start + 1, documented))
    return out


def declared_name(text):
    flat = ' '.join(text.split())
    if flat.startswith('extern "C"') or flat in ('{', '}'):
        return None
    if flat.startswith('typedef'):
        m = re.search(r'\(\s*\*\s*(\w+)\s*\)\s*\(', flat)
        if m:
            return m.group(1)
        body = re.sub(r'\{.*\}', ' ', flat)
        idents = IDENT.findall(body.rstrip(';'))
        return idents[-1] if idents else None
    m = re.match(r'(struct|union|enum)\s+(\w+)\s*\{', flat)
    if m:
        return m.group(2)
    if API.search(flat):
        head = API.sub(' ', flat)
        head = re.sub(r'__attribute__\s*\(\(.*?\)\)', ' ', head)
        if '(' in head:
            idents = IDENT.findall(head[:head.index('(')])
        else:
            idents = IDENT.findall(re.split(r'[\[;]', head)[0])
        return idents[-1] if idents else None
    return None


def undocumented(lines):
    found = []
    es = entries(lines)
    for k, (kind, name, line, documented) in enumerate(es):
        if kind != 'decl' or documented:
            continue
        j = k - 1
        while j >= 0 and es[j][0] == 'decl':
            j -= 1
        if j < 0 or es[j][0] != 'comment':
            found.append((line, name))
    return found


def check(paths):
    failed = 0
    for path in paths:
        with open(path, encoding='utf-8') as f:
            lines = f.read().split('\n')
        for line, name in undocumented(lines):
            print(f'{path}:{line}: {name} has no comment')
            failed += 1
    if failed:
        print(f'{failed} undocumented declaration(s)')
    return 1 if failed else 0


SELF_TEST = '''\
#ifndef DEMO_H
#define DEMO_H
#define DEMO_API
/* Documented group. */
#define DEMO_A 1
#define DEMO_B 2

#define DEMO_BARE 3
#define DEMO_TRAILING 4 /* documented */
typedef int (*demo_cb)(int x);
/* One record. */
typedef struct demo {
    int field;
} demo;

struct demo_open {
    int field; /* a field's comment documents nothing */
};

DEMO_API int demo_call(int a,
                       int b);
/* Documented. */
DEMO_API extern const int demo_table[4];
DEMO_API int demo_after(void); /* documented */

DEMO_API extern int demo_data;
#endif
'''


def self_test():
    got = [name for _, name in undocumented(SELF_TEST.split('\n'))]
    want = ['DEMO_BARE', 'demo_cb', 'demo_open', 'demo_call', 'demo_data']
    if got != want:
        print(f'self-test: found {got}, expected {want}')
        return 1
    print('self-test passed')
    return 0


if __name__ == '__main__':
    if sys.argv[1:] == ['--self-test']:
        sys.exit(self_test())
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[1:]))
