#!/usr/bin/env python3
"""The user guide against what it describes, read from the sources: every
message the driver gives when init or start fails appears in it with what to
do; every option of the control panel, the inputs and outputs are named as
the driver names them; every buffer size the panel offers has its round trip
as the README's latency table gives it. And the page the guide is made into
carries the pictures it names, decoded right.

    tests/test_user_guide.py [-v]
"""

import base64
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), '..'))
GUIDE = os.path.join(SOURCE, 'docs', 'user-guide.md')

# The README column whose reported round trip hosts meet on the stack
# Windows gives the mixer, and so the figure the guide quotes.
README_ROUND_TRIP_COLUMN = 'looped render: reported'


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding='utf-8') as f:
        return f.read()


def literals(text):
    """The C++ string that adjacent literals make ("a" "b" -> ab)."""
    return ''.join(bytes(m, 'utf-8').decode('unicode_escape')
                   for m in re.findall(r'"((?:[^"\\]|\\.)*)"', text))


LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'


def failure_messages():
    """Each message the driver can give for a failed init or start, as a
    regular expression of the text a host shows: its own literals, the
    failure cases' texts, and texts formatted into a buffer (each %s any
    text)."""
    driver = read('driver', 'AsioDriver.cpp')
    body = re.search(r'const char\* OpenFailureMessage\(OpenFailure \w+\)\s*\{(.*?)\n\}', driver,
                     re.S)
    assert body, 'OpenFailureMessage not found in driver/AsioDriver.cpp'
    cases = {name: literals(text) for name, text in
             re.findall(r'case OpenFailure::(\w+):\s*return\s+' + LITERALS + ';', body.group(1))}
    cases.pop('None', None)  # "ASIO OK": no failure
    messages = {}
    folder = os.path.join(SOURCE, 'driver')
    for name in sorted(os.listdir(folder)):
        if not name.endswith('.cpp'):
            continue
        code = read('driver', name)
        for argument in re.findall(r'(?<![:\w])SetErrorMessage\(\s*([^;{]*?)\);', code):
            failure = re.fullmatch(r'OpenFailureMessage\(OpenFailure::(\w+)\)', argument)
            if failure:
                if failure.group(1) != 'None':
                    messages['%s: OpenFailure::%s' % (name, failure.group(1))] = \
                        re.escape(cases[failure.group(1)])
            elif argument.startswith('OpenFailureMessage('):
                for case, text in cases.items():  # the failure the device found
                    messages['%s: OpenFailure::%s' % (name, case)] = re.escape(text)
            elif argument.startswith('"'):
                messages['%s: %s' % (name, literals(argument))] = re.escape(literals(argument))
            else:
                # A text formatted into a buffer of that name.
                made = re.search(r'snprintf\(\s*%s\s*,[^,]*,\s*%s' % (re.escape(argument), LITERALS),
                                 code)
                assert made, '%s: where does the message in %s come from?' % (name, argument)
                form = literals(made.group(1))
                pattern = '.+?'.join(re.escape(piece) for piece in form.split('%s'))
                assert '%' not in form.replace('%s', ''), 'a format of %s only: ' + form
                messages['%s: %s' % (name, form)] = pattern
    return messages


def markdown_tables(text):
    """Each table of a Markdown text: its header cells and rows of cells."""
    tables = []
    lines = text.splitlines()
    for i in range(len(lines) - 1):
        if (lines[i].startswith('|') and re.match(r'^\|[\s:|-]+\|$', lines[i + 1].strip()) and
                (i == 0 or not lines[i - 1].startswith('|'))):
            cells = lambda row: [c.strip() for c in row.strip().strip('|').split('|')]
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith('|'):
                    break
                rows.append(cells(row))
            tables.append((cells(lines[i]), rows))
    return tables


def normalized(text):
    return re.sub(r'\s+', ' ', text)


class Messages(unittest.TestCase):
    def test_every_failure_message_is_in_the_guide_with_what_to_do(self):
        messages = failure_messages()
        # The reader of the sources must find the messages it knows of.
        self.assertIn('AsioDriver.cpp: OpenFailure::NoMixer', messages)
        self.assertIn('AsioDriver.cpp: OpenFailure::InUse', messages)
        self.assertIn('RunControl.cpp: OpenFailure::Unplugged', messages)
        guide = read('docs', 'user-guide.md')
        sections = [normalized(s) for s in re.split(r'\n(?=#{1,4} )', guide)]
        for where, pattern in sorted(messages.items()):
            with self.subTest(where=where):
                found = [(s, m) for s in sections for m in [re.search(pattern, s)] if m]
                self.assertTrue(found, 'not in the guide: %s' % where)
                for section, match in found:
                    remedy = re.search(r'What to do:(.*)', section[match.end():])
                    self.assertTrue(remedy, 'no "What to do:" after %s' % where)
                    self.assertGreaterEqual(len(remedy.group(1).split()), 10,
                                            'a remedy of a few words at least for %s' % where)


class Names(unittest.TestCase):
    def test_every_panel_option_is_named_as_the_panel_names_it(self):
        rc = read('resources', 'Kelvane-Pro-ASIO.rc')
        panel = read('panel', 'ControlPanel.cpp')
        hidden = set(re.findall(r'ShowWindow\(GetDlgItem\(\w+, (IDC_\w+)\), SW_HIDE\)', panel))
        self.assertTrue(hidden, 'the panel hides its unused check boxes')
        options = {}
        for text, ident, kind, style in re.findall(
                r'CONTROL\s+"([^"]*)",\s*(IDC_\w+),\s*"(\w+)",\s*([^,]+),', rc):
            if ident in hidden:
                continue
            if kind == 'Button' and 'CHECKBOX' in style:
                options[ident] = text.strip()
            elif ident == 'IDC_BUFFER_SIZE_LABEL':
                options[ident] = text.strip()
        self.assertIn('IDC_EXTRA_OUTPUT', options)
        self.assertIn('IDC_DIAGNOSTIC_LOG', options)
        self.assertIn('IDC_BUFFER_SIZE_LABEL', options)
        guide = normalized(read('docs', 'user-guide.md'))
        for ident, text in sorted(options.items()):
            with self.subTest(control=ident):
                self.assertIn('**%s**' % text, guide)

    def test_every_input_and_output_is_named_as_hosts_see_it(self):
        driver = read('driver', 'AsioDriver.cpp')
        table = re.search(r'kInputChannelNames\[\w*\]\s*=\s*\{(.*?)\};', driver, re.S)
        self.assertTrue(table, 'the input names in driver/AsioDriver.cpp')
        inputs = re.findall(r'"([^"]*)"', table.group(1))
        self.assertEqual(len(inputs), 14)
        outputs = sorted(set(re.findall(r'"(Output [^"]*)"', driver)))
        self.assertEqual(len(outputs), 2, outputs)
        guide = read('docs', 'user-guide.md')
        listed = [row for head, rows in markdown_tables(guide) if head[:2] == ['Input', 'Name']
                  for row in rows]
        self.assertEqual([row[1] for row in listed], inputs)
        self.assertEqual([int(row[0]) for row in listed], list(range(1, len(inputs) + 1)))
        for name in outputs:
            self.assertIn('**%s**' % name, guide)


class RoundTrips(unittest.TestCase):
    def test_every_offered_buffer_size_has_the_round_trip_of_the_readme(self):
        sizes_header = read('panel', 'BufferSizes.h')
        sizes = [int(v) for v in re.search(r'kBufferSizes\[\]\s*=\s*\{([^}]*)\}',
                                           sizes_header).group(1).split(',')]
        self.assertIn(256, sizes)

        readme = {}
        for head, rows in markdown_tables(read('README.md')):
            columns = [i for i, h in enumerate(head) if h.startswith(README_ROUND_TRIP_COLUMN)]
            if head[0] == 'buffer' and columns:
                for row in rows:
                    total = re.search(r'=\s*(\d+)\s*$', row[columns[0]])
                    if total:
                        readme[int(row[0])] = int(total.group(1))
        self.assertTrue(readme, 'the README latency table with a "%s" column'
                        % README_ROUND_TRIP_COLUMN)

        guide = {}
        for head, rows in markdown_tables(read('docs', 'user-guide.md')):
            if head[0] == 'Buffer size' and any(h.startswith('Round trip') for h in head):
                column = [i for i, h in enumerate(head) if h.startswith('Round trip')][0]
                for row in rows:
                    guide[int(row[0])] = (row[1], row[column])
        self.assertTrue(guide, 'the guide\'s table of buffer sizes and round trips')

        for size in sizes:
            with self.subTest(buffer=size):
                self.assertIn(size, readme, 'the README table lacks the offered size %d' % size)
                self.assertIn(size, guide, 'the guide lacks the offered size %d' % size)
                each, trip = guide[size]
                self.assertEqual(each, '%.1f ms' % (size / 48.0))
                frames = readme[size]
                self.assertEqual(trip, '%d samples (%.1f ms)' % (frames, frames / 48.0))
        self.assertEqual(sorted(guide), sorted(sizes), 'the guide lists sizes the panel lacks')


def bmp(width, height, pixels, bits=24, top_down=False):
    """A BMP file of rows of (r, g, b) pixels, top row first."""
    step = bits // 8
    stride = (width * step + 3) & ~3
    rows = pixels if top_down else list(reversed(pixels))
    data = b''
    for row in rows:
        line = b''.join(bytes((b, g, r)) + (b'\xff' if bits == 32 else b'') for r, g, b in row)
        data += line + b'\0' * (stride - len(line))
    header = struct.pack('<IiiHHIIiiII', 40, width, -height if top_down else height, 1, bits, 0,
                         len(data), 2835, 2835, 0, 0)
    return b'BM' + struct.pack('<IHHI', 14 + len(header) + len(data), 0, 0, 54) + header + data


def png_pixels(png):
    """The (r, g, b) rows of an 8-bit RGB PNG with unfiltered rows."""
    width, height = struct.unpack('>II', png[16:24])
    at, idat = 8, b''
    while at < len(png):
        length, kind = struct.unpack('>I4s', png[at:at + 8])
        if kind == b'IDAT':
            idat += png[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    rows = []
    for y in range(height):
        line = raw[y * (1 + 3 * width):(y + 1) * (1 + 3 * width)]
        assert line[0] == 0
        rows.append([tuple(line[1 + 3 * x:4 + 3 * x]) for x in range(width)])
    return rows


class Page(unittest.TestCase):
    def make(self, pictures):
        with tempfile.TemporaryDirectory() as folder:
            for name, data in pictures.items():
                with open(os.path.join(folder, name), 'wb') as f:
                    f.write(data)
            out = os.path.join(folder, 'guide.html')
            run = subprocess.run([sys.executable, os.path.join(SOURCE, 'scripts', 'guide-html.py'),
                                  GUIDE, out, '--pictures', folder],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(out, encoding='utf-8') as f:
                return f.read(), run.stderr

    def test_pictures_are_embedded_with_their_pixels_in_place(self):
        names = re.findall(r'!\[[^\]]*\]\(([^)]+)\)', read('docs', 'user-guide.md'))
        self.assertIn('panel.bmp', names)
        # Three columns (row padding), rows that differ: orientation and
        # colour order show.
        pixels = [[(255, 0, 0), (0, 255, 0), (0, 0, 255)], [(1, 2, 3), (250, 251, 252), (0, 0, 0)]]
        cases = [dict(bits=24), dict(bits=32), dict(bits=24, top_down=True)]
        for case in cases:
            with self.subTest(**case):
                page, _ = self.make({n: bmp(3, 2, pixels, **case) for n in names})
                images = re.findall(r'<img src="data:image/png;base64,([^"]+)"', page)
                self.assertEqual(len(images), len(names))
                self.assertEqual(png_pixels(base64.b64decode(images[0])), pixels)
                self.assertNotIn('missing picture', page)

    def test_missing_pictures_are_noted_and_the_page_still_made(self):
        page, warnings = self.make({})
        self.assertIn('<!-- missing picture: panel.bmp -->', page)
        self.assertIn('warning: picture panel.bmp not found', warnings)
        self.assertIn('Kelvane Pro ASIO diagnostic report', page)


if __name__ == '__main__':
    unittest.main()
