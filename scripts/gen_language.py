#!/usr/bin/env python3
"""Writes the language definition files from the command catalogue.

The catalogue (resources/language/commands.tsv, themes.tsv, keywords.tsv) is the one place where the
language's command names, themes, prototypes and keywords are edited. From it this script writes
  resources/gram.q7syntax          line n is the prototype of command n; a blank line leaves n unnamed
  resources/en.lproj/language.xlf  string groups 4 (themes), 8 (command names) and 34 (keywords)
Both outputs are committed. The catalogue is refused (nothing written, exit 2) when a name clashes, does
not fit a prototype line, or contradicts what its number does in a routine shared by several numbers
(SHARED_ROUTINE_NAMES). With --check nothing is written: the script exits with 1 and names the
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


# Numbers that share one routine, which tells them apart by a flag or a form that the number selects
# (a statistic, a direction, an on/off flag, a kind, a mode). The name of each number must say what
# that number does: a name borrowed from its sibling would make a method read the opposite of what it
# does. One row per number: the routine, the number, the words its name must carry and must not carry,
# and what tells the number apart (quoted when the name contradicts it). A word is matched whole and
# without regard to case; "a|b" accepts either word, "-word" forbids it, "_" joins the words of a phrase.
SHARED_ROUTINE_NAMES = [
    ("do_sommoy", 1, "sum -average", "statistic 1: the sum"),
    ("do_sommoy", 2, "average -sum", "statistic 2: the average"),
    ("do_sommoy", 3, "largest|maximum -smallest -minimum", "statistic 3: the maximum"),
    ("do_sommoy", 4, "smallest|minimum -largest -maximum", "statistic 4: the minimum"),
    ("do_stati", 26, "standard_deviation -variance -squared", "statistic 6: the standard deviation"),
    ("do_stati", 27, "variance -deviation -squared", "statistic 7: the variance"),
    ("do_stati", 28, "squared|squares -deviation -variance", "statistic 5: the sum of squares"),
    ("do_arrondi", 8, "whole|integer -fraction", "the integer part"),
    ("do_arrondi", 9, "fraction|fractional -whole -integer", "the fractional part"),
    ("do_arrondi", 94, "round -truncate", "rounds to a number of places"),
    ("do_arrondi", 95, "truncate -round", "truncates to a number of places"),
    ("do_arrondi", 98, "remainder|modulo", "the remainder of a division"),
    ("do_arrondi", 99, "absolute", "the absolute value"),
    ("do_majminus", 13, "upper -lower", "maps the text to upper case"),
    ("do_majminus", 14, "lower -upper", "maps the text to lower case"),
    ("do_trigo", 17, "sine", "the sine"),
    ("do_trigo", 18, "cosine", "the cosine"),
    ("do_trigo", 19, "tangent -arc", "the tangent"),
    ("do_trigo", 20, "arc tangent", "the arc tangent"),
    ("do_trigo", 21, "exponential -logarithm", "the exponential"),
    ("do_trigo", 22, "logarithm -exponential", "the natural logarithm"),
    ("do_jma", 23, "day -month -year -weekday", "the day of the month"),
    ("do_jma", 24, "month -day -year", "the month"),
    ("do_jma", 25, "year -day -month", "the year"),
    ("do_jma", 114, "weekday|day_of_the_week -month -year", "the day of the week"),
    ("do_flags", 29, "load display", "true in the load and display detail events"),
    ("do_flags", 30, "action display -load", "true in the user action events and display detail"),
    ("do_flags", 31, "validate", "true in the validate event"),
    ("do_flags", 112, "header", "true in the header event"),
    ("do_flags", 113, "break", "true in the printing break event"),
    ("do_flags", 191, "footer", "true in the printing footer event"),
    ("do_flags", 328, "outside_call", "true in the outside call event"),
    ("do_flags", 346, "activate -deactivate", "true in the activate event"),
    ("do_flags", 347, "deactivate -activate", "true in the deactivate event"),
    ("do_TableFlags", 36, "past|after last -before -first", "past the end of the selection"),
    ("do_TableFlags", 198, "before first -past -after -last", "before the beginning of the selection"),
    ("do_TableFlags", 147, "read_only", "the loaded record is read only"),
    ("do_TableFlags", 314, "modified", "the current record was modified"),
    ("do_TableFlags", 668, "new", "the current record is new, not yet saved"),
    ("do_TableFlags", 669, "loaded", "a record is loaded"),
    ("do_findesous", 37, "past|after last -before -first", "past the end of the subselection"),
    ("do_findesous", 199, "before first -past -after -last", "before the beginning of the subselection"),
    ("do_imp", 39, "labels -selection", "prints labels"),
    ("do_imp", 60, "selection -labels", "prints the selection"),
    ("do_imp", 71, "record -selection -labels", "prints the current record only"),
    ("do_stock", 43, "-cooperatively", "may run in a preemptive process"),
    ("do_stock", 45, "cooperatively", "runs only in cooperative processes"),
    ("do_general", 47, "all", "selects all records"),
    ("do_general", 50, "first -last", "goes to the first record"),
    ("do_general", 51, "next -previous", "goes to the next record"),
    ("do_general", 110, "previous -next", "goes to the previous record"),
    ("do_general", 200, "last -first", "goes to the last record"),
    ("do_general", 52, "reload", "reads the current record again"),
    ("do_general", 53, "save", "saves the current record"),
    ("do_general", 58, "delete current -selected", "deletes the current record"),
    ("do_general", 66, "delete selected -current", "deletes the selected records"),
    ("do_general", 68, "create|new", "creates a record"),
    ("do_general", 176, "push -pop", "pushes the current record"),
    ("do_general", 177, "pop -push", "pops the pushed record"),
    ("do_general", 189, "reduce", "reduces the selection to the current record"),
    ("do_general", 212, "unload", "unloads the current record"),
    ("do_general", 225, "detach", "detaches the current record"),
    ("do_QueryByFormula", 48, "-selection", "searches the whole table"),
    ("do_QueryByFormula", 207, "selection", "searches within the selection"),
    ("do_tri", 49, "-without", "opens the sort editor when no sort key is given"),
    ("do_tri", 1407, "without", "sorts without the sort editor"),
    ("do_Visualise", 59, "show -edit -modify", "shows the selection without modify mode"),
    ("do_Visualise", 204, "edit|modify -show -display", "shows the selection in modify mode"),
    ("do_genesous", 61, "first -last", "goes to the first subrecord"),
    ("do_genesous", 62, "next -previous", "goes to the next subrecord"),
    ("do_genesous", 111, "previous -next", "goes to the previous subrecord"),
    ("do_genesous", 201, "last -first", "goes to the last subrecord"),
    ("do_genesous", 72, "create|new -delete", "creates a subrecord"),
    ("do_genesous", 96, "delete -create -new", "deletes the current subrecord"),
    ("do_genesous", 109, "all", "selects all subrecords"),
    ("do_FormulaOnSubRecords", 73, "apply -search", "applies the formula to every subrecord"),
    ("do_FormulaOnSubRecords", 108, "search -apply", "keeps the subrecords that match the formula"),
    ("do_ImportExport", 84, "export DIF -import", "exports, format 2"),
    ("do_ImportExport", 85, "export SYLK -import", "exports, format 3"),
    ("do_ImportExport", 86, "import DIF -export", "imports, format 2"),
    ("do_ImportExport", 87, "import SYLK -export", "imports, format 3"),
    ("do_ImportExport", 167, "export text -import", "exports, format 0 (delimited text)"),
    ("do_ImportExport", 168, "import text -export", "imports, format 0 (delimited text)"),
    ("do_addtoset", 119, "add -remove", "add flag true: adds the current record to the set"),
    ("do_addtoset", 561, "remove -add -include", "add flag false: removes the current record from the set"),
    ("do_melangeset", 120, "union -intersection -difference", "operation 2: union"),
    ("do_melangeset", 121, "intersection -union -difference", "operation 1: intersection"),
    ("do_melangeset", 122, "difference -union -intersection", "operation 3: difference"),
    ("do_SetReadOnly", 145, "read_only -read_write", "read-only flag true"),
    ("do_SetReadOnly", 146, "read_write -read_only", "read-only flag false"),
    ("do_change", 165, "size", "sets the font size"),
    ("do_change", 166, "style", "sets the font style"),
    ("do_change", 271, "palette", "sets colours from palette codes"),
    ("do_change", 628, "RGB", "sets RGB colours"),
    ("do_MessageOnOff", 175, "off -on", "sets the process's messages-off flag"),
    ("do_MessageOnOff", 181, "on -off", "clears the process's messages-off flag"),
    ("do_screent", 187, "width -height", "the width of the main screen"),
    ("do_screent", 188, "height -width", "the height of the main screen"),
    ("do_SetButtonDimmed", 192, "undim|enable -dim -disable", "undims the buttons"),
    ("do_SetButtonDimmed", 193, "dim|disable -undim -enable", "dims the buttons"),
    ("do_addsub", 202, "new|enter -edit -current", "adds a subrecord through a form"),
    ("do_addsub", 203, "edit -new", "edits the current subrecord through a form"),
    ("do_TrueFalse", 214, "true -false", "answers true"),
    ("do_TrueFalse", 215, "false -true", "answers false"),
    ("do_genarray", 218, "string", "kind: string of a declared length"),
    ("do_genarray", 219, "real", "kind: real"),
    ("do_genarray", 220, "integer -longint", "kind: integer"),
    ("do_genarray", 221, "longint", "kind: longint"),
    ("do_genarray", 222, "text", "kind: text"),
    ("do_genarray", 223, "boolean", "kind: boolean"),
    ("do_genarray", 224, "date", "kind: date"),
    ("do_genarray", 279, "picture", "kind: picture"),
    ("do_genarray", 280, "pointer", "kind: pointer"),
    ("do_genarray", 1221, "object", "kind: object"),
    ("do_genarray", 1222, "BLOB", "kind: BLOB"),
    ("do_genarray", 1223, "time", "kind: time"),
    ("do_insdelrows", 227, "insert -delete", "inserts elements"),
    ("do_insdelrows", 228, "delete -insert", "deletes elements"),
    ("do_findinarray", 230, "find -count", "the first matching element"),
    ("do_findinarray", 907, "count -find", "the number of matching elements"),
    ("do_setatt", 235, "filter", "sets the entry filter"),
    ("do_setatt", 236, "format", "sets the display format"),
    ("do_setatt", 238, "enterable", "sets whether the object is enterable"),
    ("do_setatt", 603, "visible", "sets whether the object is visible"),
    ("do_setatt", 706, "horizontal -vertical", "sets the horizontal alignment"),
    ("do_setatt", 1187, "vertical -horizontal", "sets the vertical alignment"),
    ("do_gotorec", 242, "record_number -selection -position", "goes to a record by its number"),
    ("do_gotorec", 245, "selection|position -record_number", "goes to a position in the selection"),
    ("do_recnum", 243, "record_number -sequence -selection", "the current record's number"),
    ("do_recnum", 244, "sequence", "the table's sequence number"),
    ("do_recnum", 246, "selection|position -record_number", "the position in the selection"),
    ("do_file", 252, "pointer|number -name -count", "a pointer from a number, or a number from a pointer"),
    ("do_file", 255, "count fields", "the table's field count"),
    ("do_file", 256, "name -count", "the table's name"),
    ("do_field", 253, "pointer|number -name", "a pointer from numbers, or a number from a pointer"),
    ("do_field", 257, "name -pointer", "the field's name"),
    ("do_seltoarray", 260, "-range", "copies the whole selection"),
    ("do_seltoarray", 368, "range", "copies a range of the selection"),
    ("do_opendoc", 264, "open -append -create", "mode: open"),
    ("do_opendoc", 265, "append -open -create", "mode: append"),
    ("do_opendoc", 266, "create -open -append", "mode: create"),
    ("do_Query", 277, "-selection", "searches the whole table"),
    ("do_Query", 341, "selection", "searches within the selection"),
    ("do_forcetyp", 282, "longint", "kind: longint"),
    ("do_forcetyp", 283, "longint", "kind: longint"),
    ("do_forcetyp", 352, "longint", "kind: longint"),
    ("do_forcetyp", 284, "text", "kind: text"),
    ("do_forcetyp", 285, "real", "kind: real"),
    ("do_forcetyp", 286, "picture", "kind: picture"),
    ("do_forcetyp", 293, "string", "kind: string of a declared length"),
    ("do_forcetyp", 301, "pointer", "kind: pointer"),
    ("do_forcetyp", 305, "boolean", "kind: boolean"),
    ("do_forcetyp", 306, "time", "kind: time"),
    ("do_forcetyp", 307, "date", "kind: date"),
    ("do_forcetyp", 354, "64_bit -longint", "kind: 64-bit integer"),
    ("do_forcetyp", 604, "BLOB", "kind: BLOB"),
    ("do_forcetyp", 1216, "object", "kind: object"),
    ("do_forcetyp", 1488, "collection", "kind: collection"),
    ("do_OpenDatafile", 312, "open -create", "opens an existing data file"),
    ("do_OpenDatafile", 313, "create -open", "creates a data file"),
    ("do_OptionDown", 545, "option -command -control -shift", "reads the Option key"),
    ("do_OptionDown", 563, "option -command -control -shift", "reads the Option key"),
    ("do_CommandDown", 546, "command -option -control -shift", "reads the Command key"),
    ("do_CommandDown", 562, "command -option -control -shift", "reads the Command key"),
    ("do_DBParam", 642, "set -get", "writes a database parameter"),
    ("do_DBParam", 643, "get -set", "reads a database parameter"),
    ("do_QueryWithArray", 644, "-selection", "searches the whole table"),
    ("do_QueryWithArray", 1050, "selection", "searches within the selection"),
    ("do_picttoblob", 671, "GIF", "always GIF"),
    ("do_picttoblob", 692, "-GIF", "the format given by the codec parameter"),
    ("do_CreateDeleteUserForm", 808, "create -delete", "creates the user form"),
    ("do_CreateDeleteUserForm", 810, "delete -create", "deletes the user form"),
    ("do_LbLastMovedItemPos", 837, "row -column", "kind 2: rows"),
    ("do_LbLastMovedItemPos", 844, "column -row", "kind 1: columns"),
    ("do_SAX_OpenXMLElement", 853, "-arrays", "attribute pairs of single values"),
    ("do_SAX_OpenXMLElement", 921, "arrays", "attribute pairs of arrays"),
    ("do_SAX_GetXMLNodeValues", 873, "declaration", "event kind 1: XML declaration"),
    ("do_SAX_GetXMLNodeValues", 874, "comment", "event kind 2: comment"),
    ("do_SAX_GetXMLNodeValues", 875, "processing_instruction", "event kind 3: processing instruction"),
    ("do_SAX_GetXMLNodeValues", 876, "element", "event kind 4: start element"),
    ("do_SAX_GetXMLNodeValues", 877, "characters -CDATA", "event kind 6: characters"),
    ("do_SAX_GetXMLNodeValues", 878, "CDATA", "event kind 7: CDATA characters"),
    ("do_SAX_GetXMLNodeValues", 879, "entity", "event kind 8: entity reference"),
    ("do_SetFormResizable", 892, "width -height", "works on the width"),
    ("do_SetFormResizable", 893, "height -width", "works on the height"),
    ("do_Encode", 895, "encode -decode", "encodes"),
    ("do_Encode", 896, "decode -encode", "decodes"),
    ("do_VerifyBase", 939, "files -open", "verifies the database files given by path"),
    ("do_VerifyBase", 1008, "open -files", "verifies the open database"),
    ("do_WebGetSetOption", 1209, "get -set", "reads an option"),
    ("do_WebGetSetOption", 1210, "set -get", "writes an option"),
    ("do_QueryByAttribute", 1331, "-selection", "searches the whole table"),
    ("do_QueryByAttribute", 1424, "selection", "searches within the selection"),
]

# Routines bound to more than one number whose numbers the table above leaves alone: their names need
# only be unique. Any other routine bound to more than one number must have every number in the table.
SHARED_ROUTINES_ALIKE = {
    "do_self": "308 and 1124 answer the same object pointers",
    "do_vartovar": "370 and 635 copy the same pairs into the other process",
    "do_charge": "42 and 44 differ by a flag whose meaning belongs to the engine layer",
}


def name_has(name, word):
    """Whether the name holds the word or phrase ("_" between its words), whole and in any letter case."""
    phrase = re.escape(word.replace("_", " "))
    return re.search(r"(?<![A-Za-z0-9])%s(?![A-Za-z0-9])" % phrase, name, re.IGNORECASE) is not None


def check_shared_names(commands):
    """Checks the names of the numbers that share a routine against SHARED_ROUTINE_NAMES. Returns the
    errors, each naming the command, its routine and what its number does."""
    errors = []
    by_number = {c.number: c for c in commands}
    listed = set()
    for routine, number, words, what in SHARED_ROUTINE_NAMES:
        listed.add(number)
        where = "%s: command %d" % (COMMANDS_TSV, number)
        command = by_number.get(number)
        if command is None or not command.bound:
            errors.append("%s: unbound, but the table of shared routines gives it %s (%s)" % (where, routine, what))
            continue
        if command.routine != routine:
            errors.append("%s: bound to %s, but the table of shared routines gives it %s (%s)"
                          % (where, command.routine, routine, what))
            continue
        for term in words.split():
            forbidden = term.startswith("-")
            alternatives = term.lstrip("-").split("|")
            present = any(name_has(command.name, word) for word in alternatives)
            said = " or ".join("'%s'" % word.replace("_", " ") for word in alternatives)
            if forbidden and present:
                errors.append("%s: the name %r contradicts what %s does for %d (%s): it must not say %s"
                              % (where, command.name, routine, number, what, said))
            elif not forbidden and not present:
                errors.append("%s: the name %r does not say what %s does for %d (%s): it must say %s"
                              % (where, command.name, routine, number, what, said))
    shared = {}
    for command in commands:
        if command.bound:
            shared.setdefault(command.routine, []).append(command.number)
    for routine, numbers in sorted(shared.items()):
        if len(numbers) < 2 or routine in SHARED_ROUTINES_ALIKE:
            continue
        for number in numbers:
            if number not in listed:
                errors.append("%s: command %d shares %s with %s but has no row in the table of shared routines"
                              % (COMMANDS_TSV, number, routine, ", ".join(str(n) for n in numbers if n != number)))
    return errors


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
    errors += check_shared_names(commands)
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
