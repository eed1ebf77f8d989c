#!/usr/bin/env python3
"""Turns the user guide (Markdown) into one HTML page that a browser opens.

    scripts/guide-html.py GUIDE.md OUTPUT.html [--pictures DIR]

The pictures the guide names (![caption](panel.bmp)) are read from DIR (the
build folder, where the tests capture the control panel from its window),
converted to PNG and embedded in the page, so that the page is one file.
A picture that is not there is left out with a note in its place, an HTML
comment "missing picture: NAME" that the install test looks for, and a
warning; the page is still written.

Pure Python (no packages), for the Markdown the guide uses: headings,
paragraphs, lists (bulleted and numbered), tables, indented code blocks,
`code`, **bold**, *emphasis*, links and pictures. The output is written only
when it changed, so that the installer is not rebuilt for nothing.
"""

import argparse
import base64
import html
import os
import re
import struct
import sys
import zlib


def bmp_to_png(data):
    """PNG bytes of an uncompressed 24- or 32-bit BMP; ValueError otherwise."""
    if len(data) < 54 or data[:2] != b'BM':
        raise ValueError('not a BMP file')
    offset = struct.unpack_from('<I', data, 10)[0]
    header_size, width, height, planes, bits, compression = struct.unpack_from('<IiiHHI', data, 14)
    if header_size < 40 or planes != 1 or bits not in (24, 32) or compression not in (0, 3):
        raise ValueError('an uncompressed 24- or 32-bit BMP is needed (%d bits)' % bits)
    top_down = height < 0
    height = abs(height)
    if width <= 0 or height == 0 or width > 16384 or height > 16384:
        raise ValueError('unusable size %d x %d' % (width, height))
    step = bits // 8
    stride = (width * step + 3) & ~3
    if offset + stride * height > len(data):
        raise ValueError('the file ends before its pixels do')
    raw = bytearray()
    for y in range(height):
        row = y if top_down else height - 1 - y
        start = offset + row * stride
        line = data[start:start + width * step]
        raw.append(0)  # no filter
        pixels = bytearray(width * 3)
        pixels[0::3] = line[2::step]
        pixels[1::3] = line[1::step]
        pixels[2::3] = line[0::step]
        raw += pixels

    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff))

    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(bytes(raw), 9)) +
            chunk(b'IEND', b''))


class Converter:
    def __init__(self, pictures):
        self.pictures = pictures
        self.missing = []
        self.used = []

    def picture(self, caption, name):
        path = os.path.join(self.pictures, name) if self.pictures else None
        if path and os.path.isfile(path):
            with open(path, 'rb') as f:
                data = f.read()
            try:
                png = bmp_to_png(data) if name.lower().endswith('.bmp') else data
            except ValueError as e:
                raise SystemExit('guide-html: %s: %s' % (path, e))
            self.used.append(name)
            uri = 'data:image/png;base64,' + base64.b64encode(png).decode('ascii')
            return ('<figure><img src="%s" alt="%s"><figcaption>%s</figcaption></figure>'
                    % (uri, html.escape(caption), html.escape(caption)))
        self.missing.append(name)
        return ('<!-- missing picture: %s -->\n<p class="missing">(The picture &ldquo;%s&rdquo; '
                'is not part of this copy of the guide.)</p>' % (html.escape(name), html.escape(caption)))

    @staticmethod
    def inline(text):
        out = []
        pos = 0
        # Code spans first: their contents are taken as they are.
        for m in re.finditer(r'`([^`]+)`', text):
            out.append(Converter.inline_plain(text[pos:m.start()]))
            out.append('<code>%s</code>' % html.escape(m.group(1)))
            pos = m.end()
        out.append(Converter.inline_plain(text[pos:]))
        return ''.join(out)

    @staticmethod
    def inline_plain(text):
        text = html.escape(text, quote=False)
        text = re.sub(r'\[([^\]]+)\]\(([^)\s]+)\)',
                      lambda m: '<a href="%s">%s</a>' % (html.escape(m.group(2)), m.group(1)), text)
        text = re.sub(r'\*\*(.+?)\*\*', r'<strong>\1</strong>', text)
        text = re.sub(r'(?<![\w*])\*(?!\s)(.+?)(?<!\s)\*(?![\w*])', r'<em>\1</em>', text)
        return text

    @staticmethod
    def slug(text):
        return re.sub(r'[^a-z0-9]+', '-', text.lower()).strip('-')[:60] or 'section'

    def convert(self, markdown):
        lines = markdown.splitlines()
        body = []
        title = None
        slugs = set()
        i = 0
        n = len(lines)
        while i < n:
            line = lines[i]
            if not line.strip():
                i += 1
                continue
            heading = re.match(r'(#{1,4}) +(.*)', line)
            if heading:
                level = len(heading.group(1))
                text = heading.group(2).strip()
                if title is None:
                    title = text
                anchor = self.slug(text)
                while anchor in slugs:
                    anchor += '-'
                slugs.add(anchor)
                body.append('<h%d id="%s">%s</h%d>' % (level, anchor, self.inline(text), level))
                i += 1
                continue
            if line.startswith('    '):
                block = []
                while i < n and (lines[i].startswith('    ') or not lines[i].strip()):
                    block.append(lines[i][4:])
                    i += 1
                while block and not block[-1].strip():
                    block.pop()
                body.append('<pre><code>%s</code></pre>' % html.escape('\n'.join(block)))
                continue
            if line.startswith('|') and i + 1 < n and re.match(r'^\|[\s:|-]+\|$', lines[i + 1].strip()):
                body.append(self.table(lines, i))
                i += 2
                while i < n and lines[i].startswith('|'):
                    i += 1
                continue
            item = re.match(r'(- |\d+\. )', line)
            if item:
                ordered = item.group(1) != '- '
                items = []
                while i < n:
                    m = re.match(r'(- |\d+\. )(.*)', lines[i])
                    if not m or (m.group(1) != '- ') != ordered:
                        break
                    indent = len(m.group(1))
                    text = [m.group(2)]
                    i += 1
                    while i < n and lines[i].startswith(' ' * indent) and lines[i].strip():
                        text.append(lines[i].strip())
                        i += 1
                    items.append(self.inline(' '.join(text)))
                    # A blank line between items keeps the list going.
                    if i + 1 < n and not lines[i].strip() and re.match(r'(- |\d+\. )', lines[i + 1]):
                        i += 1
                tag = 'ol' if ordered else 'ul'
                body.append('<%s>\n%s\n</%s>' % (tag, '\n'.join('<li>%s</li>' % t for t in items), tag))
                continue
            paragraph = []
            while (i < n and lines[i].strip() and not lines[i].startswith(('#', '    ', '|')) and
                   not re.match(r'(- |\d+\. )', lines[i])):
                paragraph.append(lines[i].strip())
                i += 1
            text = ' '.join(paragraph)
            alone = re.fullmatch(r'!\[([^\]]*)\]\(([^)\s]+)\)', text)
            if alone:
                body.append(self.picture(alone.group(1), alone.group(2)))
            else:
                body.append('<p>%s</p>' % self.inline(text))
        return title or 'Guide', '\n'.join(body)

    def table(self, lines, i):
        def cells(row):
            return [c.strip() for c in row.strip().strip('|').split('|')]
        head = cells(lines[i])
        aligns = ['right' if c.endswith(':') else 'left' for c in cells(lines[i + 1])]
        rows = []
        j = i + 2
        while j < len(lines) and lines[j].startswith('|'):
            rows.append(cells(lines[j]))
            j += 1

        def row_html(tag, row):
            return '<tr>%s</tr>' % ''.join(
                '<%s style="text-align:%s">%s</%s>' % (tag, aligns[k] if k < len(aligns) else 'left',
                                                        self.inline(c), tag)
                for k, c in enumerate(row))
        return '<table>\n<thead>%s</thead>\n<tbody>\n%s\n</tbody>\n</table>' % (
            row_html('th', head), '\n'.join(row_html('td', r) for r in rows))


STYLE = """body { font-family: "Segoe UI", Arial, sans-serif; max-width: 46em; margin: 2em auto;
  padding: 0 1em; line-height: 1.5; color: #222; }
h1 { font-size: 1.8em; } h2 { margin-top: 2em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1.05em; }
code, pre { font-family: Consolas, "Courier New", monospace; background: #f3f3f3; }
pre { padding: 0.6em; overflow-x: auto; }
table { border-collapse: collapse; } th, td { border: 1px solid #ccc; padding: 0.2em 0.7em; }
figure { margin: 1.5em 0; } figcaption { font-style: italic; color: #555; }
img { max-width: 100%; } .missing { color: #a00; }"""


def main():
    parser = argparse.ArgumentParser(description='The user guide as one HTML page.')
    parser.add_argument('guide')
    parser.add_argument('output')
    parser.add_argument('--pictures', help='folder of the pictures the guide names')
    args = parser.parse_args()
    with open(args.guide, encoding='utf-8') as f:
        markdown = f.read()
    converter = Converter(args.pictures)
    title, body = converter.convert(markdown)
    page = ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            '<title>%s</title>\n<style>\n%s\n</style>\n</head>\n<body>\n%s\n</body>\n</html>\n'
            % (html.escape(title), STYLE, body))
    for name in converter.missing:
        print('guide-html: warning: picture %s not found in %s; the guide goes without it '
              '(the panel test captures it: see README)' % (name, args.pictures), file=sys.stderr)
    data = page.encode('utf-8')
    try:
        with open(args.output, 'rb') as f:
            if f.read() == data:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, 'wb') as f:
        f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main())
