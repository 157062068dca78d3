#!/usr/bin/env python3
"""Writes the language definition files from the command catalogue.

The catalogue (resources/language/commands.tsv, themes.tsv, keywords.tsv) is the one place where the
language's command names, themes, prototypes and keywords are edited. From it this script writes
  resources/gram.q7syntax          line n is the prototype of command n; a blank line leaves n unnamed
  resources/en.lproj/language.xlf  string groups 4 (themes), 8 (command names) and 34 (keywords)
Both outputs are committed. With --check nothing is written: the script exits with 1 and names the
files that differ from what the catalogue gives, so a stale file fails the tests.

Standard library only.
"""

import argparse
import os
import re
import sys
from xml.sax.saxutils import escape

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COMMANDS_TSV = os.path.join("resources", "language", "commands.tsv")
THEMES_TSV = os.path.join("resources", "language", "themes.tsv")
KEYWORDS_TSV = os.path.join("resources", "language", "keywords.tsv")
SYNTAX_FILE = os.path.join("resources", "gram.q7syntax")
XLIFF_FILE = os.path.join("resources", "en.lproj", "language.xlf")

COMMANDS_HEADER = ["number", "name", "theme", "prototype", "routine"]
THEMES_HEADER = ["number", "name"]
KEYWORDS_HEADER = ["number", "text"]

# String groups of the language definition.
GROUP_THEMES = 4
GROUP_COMMANDS = 8
GROUP_KEYWORDS = 34
KEYWORD_COUNT = 16

# The prototype compilers read a line as at most 255 bytes of the Roman script.
MAX_LINE_BYTES = 255
ROMAN = "mac_roman"

# The prototype loader turns every line end into CR and splits there; CR is therefore what we write.
LINE_END = "\r"

# Parameter letters of the prototype syntax, longest first so that the two-character operator forms
# are taken before their first character. Result letters come before "<==".
PARAMETER_LETTERS = [">=", "<=", "><", "+-", "X", "L", "l", "R", "a", "A", "D", "B", "T", "o", "U",
                     "e", "E", "j", "p", "V", "C", "Y", "F", "f", "$", "W", "y", "v", "*", ">", "<",
                     "#", "&", "!", "=", "+", "Z", "%"]
RESULT_LETTERS = set("LlRaADBToUEjpS")


class Command:
    """One row of the command catalogue; every field but the number is empty for an unbound number."""

    def __init__(self, number, name, theme, prototype, routine):
        self.number = number        # the command number, 1-based, the row's position
        self.name = name            # English name; empty for an unbound number
        self.theme = theme          # theme number (0 = none); None for an unbound number
        self.prototype = prototype  # "R <== parameters", "R <==", "parameters" or empty
        self.routine = routine      # the routine the command table binds (documentation only)

    @property
    def bound(self):
        return bool(self.name)


def read_tsv(root, relative, header):
    """Returns the rows of a tab-separated file after its header row, each a list of len(header)."""
    path = os.path.join(root, relative)
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0].split("\t") != header:
        raise CatalogueError(["%s: the first row must be the header %s" % (relative, "\t".join(header))])
    rows = []
    errors = []
    for index, line in enumerate(lines[1:], start=2):
        fields = line.split("\t")
        if len(fields) != len(header):
            errors.append("%s:%d: %d fields, %d expected" % (relative, index, len(fields), len(header)))
            continue
        rows.append(fields)
    if errors:
        raise CatalogueError(errors)
    return rows


class CatalogueError(Exception):
    def __init__(self, messages):
        super().__init__("\n".join(messages))
        self.messages = messages


def split_prototype(prototype):
    """Splits the prototype column into (result letter or "", parameter syntax)."""
    m = re.match(r"^\s*(\S)\s*<==\s*(.*)$", prototype)
    if m:
        return m.group(1), m.group(2).strip()
    return "", prototype.strip()


def check_parameters(syntax):
    """Checks a parameter syntax the way the prototype compilers read it. Returns an error or None.

    Letters must be separated by ';' or '|' or by brackets, brackets must pair, and no group or
    alternative may be empty: the compilers do not diagnose such lines, they silently stop reading."""
    text = re.sub(r"[\x00-\x20]", "", syntax)
    pos = 0
    stack = []
    expect_operand = True  # at the start, after '(' '{' ';' '|'
    while pos < len(text):
        c = text[pos]
        if c in "({":
            if not expect_operand:
                return "a bracket must follow ';' or '|' at %r" % text[pos:]
            stack.append(")" if c == "(" else "}")
            pos += 1
            continue
        if c in ")}":
            if expect_operand:
                return "empty group or dangling separator before %r" % text[pos:]
            if not stack or stack.pop() != c:
                return "unbalanced %r" % c
            pos += 1
            continue
        if c in ";|":
            if expect_operand:
                return "separator without a parameter before %r" % text[pos:]
            expect_operand = True
            pos += 1
            continue
        if not expect_operand:
            return "two parameters without a separator at %r" % text[pos:]
        for letter in PARAMETER_LETTERS:
            if text.startswith(letter, pos):
                pos += len(letter)
                break
        else:
            return "unknown parameter letter %r" % c
        if pos < len(text) and text[pos] == "'":
            pos += 1
        if pos < len(text) and text[pos] == '"':
            pos += 1
        expect_operand = False
    if stack:
        return "unclosed bracket"
    if expect_operand and text:
        return "the syntax ends with a separator"
    return None


def prototype_line(command):
    """The line of gram.q7syntax for a command: "[R <== ]name : theme[ : parameters]"."""
    if not command.bound:
        return ""
    result, parameters = split_prototype(command.prototype)
    line = "%s : %d" % (command.name, command.theme)
    if result:
        line = "%s <== %s" % (result, line)
    if parameters:
        line += " : " + parameters
    return line


def load(root):
    """Reads and checks the catalogue. Returns (commands, themes, keywords) or raises CatalogueError."""
    errors = []
    commands = []
    for index, fields in enumerate(read_tsv(root, COMMANDS_TSV, COMMANDS_HEADER), start=1):
        number, name, theme, prototype, routine = fields
        where = "%s: command %s" % (COMMANDS_TSV, number)
        if number != str(index):
            errors.append("%s: row %d holds number %r; rows must run 1, 2, 3, ..." % (COMMANDS_TSV, index, number))
            continue
        if not name:
            if theme or prototype or routine:
                errors.append("%s: an unbound number keeps every other field empty" % where)
            commands.append(Command(index, "", None, "", ""))
            continue
        if not theme.isdigit():
            errors.append("%s: theme %r is not a number" % (where, theme))
            continue
        if not routine:
            errors.append("%s: no routine" % where)
        commands.append(Command(index, name, int(theme), prototype, routine))

    themes = {}
    for fields in read_tsv(root, THEMES_TSV, THEMES_HEADER):
        number, name = fields
        if not number.isdigit() or not name:
            errors.append("%s: bad row %r" % (THEMES_TSV, "\t".join(fields)))
            continue
        themes[int(number)] = name
    if sorted(themes) != list(range(1, len(themes) + 1)):
        errors.append("%s: theme numbers must run 1 to %d without a hole" % (THEMES_TSV, len(themes)))
    if len({name.lower() for name in themes.values()}) != len(themes):
        errors.append("%s: two themes have the same name (they would collapse into one)" % THEMES_TSV)

    keywords = []
    for index, fields in enumerate(read_tsv(root, KEYWORDS_TSV, KEYWORDS_HEADER), start=1):
        if fields[0] != str(index) or not fields[1]:
            errors.append("%s: row %d must be %d and a text" % (KEYWORDS_TSV, index, index))
        keywords.append(fields[1])
    if len(keywords) != KEYWORD_COUNT:
        errors.append("%s: %d keywords, %d expected" % (KEYWORDS_TSV, len(keywords), KEYWORD_COUNT))

    seen = {}
    reserved = {k.lower() for k in keywords}
    for command in commands:
        if not command.bound:
            continue
        where = "%s: command %d" % (COMMANDS_TSV, command.number)
        name = command.name
        if name != name.strip() or re.search(r"[\x00-\x1f:]|//|<==", name) or name.startswith("@"):
            errors.append("%s: the name %r cannot be read back from a prototype line" % (where, name))
        key = name.lower()
        if key in seen:
            errors.append("%s: the name %r is also command %d's" % (where, name, seen[key]))
        seen[key] = command.number
        if key in reserved:
            errors.append("%s: the name %r is a keyword" % (where, name))
        if command.theme > len(themes):
            errors.append("%s: theme %d is not in %s" % (where, command.theme, THEMES_TSV))
        result, parameters = split_prototype(command.prototype)
        if result and result not in RESULT_LETTERS:
            errors.append("%s: unknown result letter %r" % (where, result))
        problem = check_parameters(parameters)
        if problem:
            errors.append("%s: prototype %r: %s" % (where, command.prototype, problem))
        line = prototype_line(command)
        try:
            size = len(line.encode(ROMAN))
        except UnicodeEncodeError:
            errors.append("%s: %r has characters outside the Roman script" % (where, line))
            continue
        if size > MAX_LINE_BYTES:
            errors.append("%s: the line takes %d bytes, at most %d" % (where, size, MAX_LINE_BYTES))
    for name in list(themes.values()) + keywords:
        try:
            name.encode(ROMAN)
        except UnicodeEncodeError:
            errors.append("%r has characters outside the Roman script" % name)
    if errors:
        raise CatalogueError(errors)
    return commands, themes, keywords


def build_syntax(commands):
    """gram.q7syntax: one line per command number, CR between lines and none after the last, so that
    the loader's split gives exactly one line per number."""
    return LINE_END.join(prototype_line(c) for c in commands).encode("utf-8")


def xliff_group(group, resname, texts):
    """A numbered string group: unit "G.I" with resname I holds texts[I - 1]."""
    lines = ['      <group id="%d" restype="x-STR#" resname="%s">' % (group, resname)]
    for index, text in enumerate(texts, start=1):
        lines.append('        <trans-unit id="%d.%d" resname="%d"><source>%s</source></trans-unit>'
                     % (group, index, index, escape(text)))
    lines.append("      </group>")
    return lines


def build_xliff(commands, themes, keywords):
    """The English string groups of the language: themes (4), command names (8, index = command
    number, empty for an unbound number so that every later index keeps its place) and keywords (34)."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             "<!-- Written by scripts/gen_language.py from resources/language: edit the catalogue, not this file. -->",
             '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">',
             '  <file original="language" source-language="en" datatype="plaintext">',
             "    <body>"]
    lines += xliff_group(GROUP_THEMES, "Themes", [themes[n] for n in sorted(themes)])
    lines += xliff_group(GROUP_COMMANDS, "Commands", [c.name for c in commands])
    lines += xliff_group(GROUP_KEYWORDS, "Keywords", keywords)
    lines += ["    </body>", "  </file>", "</xliff>", ""]
    return "\n".join(lines).encode("utf-8")


def outputs(root):
    commands, themes, keywords = load(root)
    return {SYNTAX_FILE: build_syntax(commands), XLIFF_FILE: build_xliff(commands, themes, keywords)}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit 1 when a generated file differs from the catalogue")
    parser.add_argument("--root", default=ROOT, help="repository root (default: the one holding this script)")
    args = parser.parse_args(argv)
    try:
        wanted = outputs(args.root)
    except CatalogueError as e:
        for message in e.messages:
            print("gen_language: " + message, file=sys.stderr)
        return 2
    except OSError as e:
        print("gen_language: %s" % e, file=sys.stderr)
        return 2
    stale = []
    for relative, data in wanted.items():
        path = os.path.join(args.root, relative)
        try:
            with open(path, "rb") as f:
                current = f.read()
        except OSError:
            current = None
        if current == data:
            continue
        stale.append(relative)
        if not args.check:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    if args.check and stale:
        for relative in stale:
            print("gen_language: %s does not match the catalogue; run scripts/gen_language.py" % relative,
                  file=sys.stderr)
        return 1
    if not args.check:
        for relative in stale:
            print("gen_language: wrote %s" % relative)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
