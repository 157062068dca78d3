#!/bin/sh
# The sample application as a new user meets it: the README's main command run on what a fresh clone
# holds of examples/contacts (taken with git archive), with per-user folders of its own and a time
# limit. The first run makes the database from its text sources and does the sample's work; the
# export of the sources equals them; a second run opens the same database and runs edited method
# texts; the export makes a second database of its own; a broken method text is told with its file.
#   contacts_sample.sh PROGRAM SOURCE_ROOT
. "$(dirname "$0")/sample_setup.sh"

# The README's main command: the first "scripts/run" line that names the sample.
arguments=$(sed -n 's/^ *scripts\/run \(examples\/.*\)$/\1/p' "$root/README.md" | head -1)
[ -n "$arguments" ] || { echo "FAIL: the README has no scripts/run line for an example"; exit 1; }
base="$sample/Contacts.q7base/Contacts"

# run NAME: the program as the README runs it, from the clone's root, at most two minutes.
run() {
  (cd "$work" && timeout -s KILL 120 "$program" $arguments) > "$work/$1.out" 2> "$work/$1.err"
  status=$?
  [ "$status" -eq 0 ] || { fail "$1: status $status"; cat "$work/$1.err"; }
  if grep -q -e "Sanitizer" -e "runtime error:" "$work/$1.err"; then fail "$1: the sanitizers reported"; cat "$work/$1.err"; fi
}
rows() { sqlite3 -readonly "$base.Q7D" "$1" 2>&1; }

# --- The first run makes the database from the sources.
run first
[ -f "$base.Q7B" ] || fail "first run: no structure"
[ -f "$base.Q7D" ] || fail "first run: no data file"
diff "$here/contacts_report.expected" "$sample/Output/report.txt" || fail "first run: the report differs"
python3 "$here/contacts_json_check.py" "$sample/Output/contacts.json" "$base.Q7D" || fail "first run: contacts.json"
# The trigger kept every e-mail address in lower case and without spaces.
emails=$(rows "SELECT group_concat(Email, ' ') FROM (SELECT * FROM v_Contacts ORDER BY rec)")
[ "$emails" = "ada.lovelace@northwind.example blaise@northwind.example marie.curie@globex.example emile@initech.example sophie@globex.example" ] ||
  fail "first run: the addresses are '$emails'"
seeded=$(rows "SELECT count(*) FROM v_Companies")

# --- The export of the running database is its sources again, with the loader as On Startup.
export="$sample/Export"
# The export writes the definition on one line; the sources keep it indented (xmllint --format).
canonical() { xmllint --nonet --format "$1" 2>/dev/null | xmllint --nonet --c14n - 2>/dev/null; }
canonical "$sample/Source/StructureDefinition.xml" > "$work/source.xml" &&
  canonical "$export/StructureDefinition.xml" > "$work/export.xml" && [ -s "$work/source.xml" ] &&
  cmp -s "$work/source.xml" "$work/export.xml" || { fail "the exported definition differs"; diff "$work/source.xml" "$work/export.xml" | head -20; }
cmp -s "$sample/Source/Loader.txt" "$export/Methods/[databaseMethod]/onStartup.txt" || fail "the exported On Startup is not Loader.txt"
diff -r -x onStartup.txt "$sample/Source/Methods" "$export/Methods" || fail "the exported methods differ from the sources"

# --- A second run opens what the first made: an edited method text is the code that runs (a named
# constant of the language, Is text, reads in it too).
printf '\nWrite text to document(HomePath("Output/exit.txt");"edited "+Value to text(Count table records([Contacts]))+" "+Value to text(Is text))' \
  >> "$sample/Source/Methods/[databaseMethod]/onExit.txt"
run second
grep -q "exists: it was opened as it is" "$work/second.err" || { fail "second run: no word of the existing structure"; cat "$work/second.err"; }
[ "$(rows "SELECT count(*) FROM v_Companies")" = "$seeded" ] || fail "second run: the records were seeded again"
diff "$here/contacts_report.expected" "$sample/Output/report.txt" || fail "second run: the report differs"
[ "$(cat "$sample/Output/exit.txt" 2>&1)" = "edited 5 2" ] || fail "second run: the edited On Exit did not run: $(cat "$sample/Output/exit.txt" 2>&1)"

# --- The export is a complete set of sources: a shortcut over a copy of it makes a database of its
# own (the loader's resources are the sample's), whose report is the same.
mkdir "$work/second"
cp -R "$export" "$work/second/Source"
cat > "$work/second/Second.q7link" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<database_shortcut create_structure_file="true" structure_file="Second.q7base/Second.Q7B" create_data_file="true" data_file="Second.q7base/Second.Q7D" definition_import_file="Source/StructureDefinition.xml" resources_import_file="../examples/contacts/Source/Resources/AllResources.xml"/>
XML
(cd "$work" && timeout -s KILL 120 "$program" second/Second.q7link) > "$work/third.out" 2> "$work/third.err" ||
  { fail "the database of the export: status $?"; cat "$work/third.err"; }
diff "$here/contacts_report.expected" "$work/second/Output/report.txt" || fail "the database of the export: the report differs"

# --- A broken method text is told with its file name and the language error; the others are taken.
calls="$sample/Source/Methods/CallTotals.txt"
cp "$calls" "$work/CallTotals.txt"
sed -i '1s/"lang":"en"/"lang":"fr"/' "$calls"
sed -i 's/"edited "/"again "/' "$sample/Source/Methods/[databaseMethod]/onExit.txt"
run broken
grep -q "Methods/CallTotals.txt: .*error -9777" "$work/broken.err" || { fail "broken: the file and its error not told"; cat "$work/broken.err"; }
[ "$(grep -c "Methods/" "$work/broken.err")" -eq 1 ] || { fail "broken: other files told"; cat "$work/broken.err"; }
# The stored CallTotals stays as it was; the other texts are taken.
diff "$here/contacts_report.expected" "$sample/Output/report.txt" || fail "broken: the report differs"
[ "$(cat "$sample/Output/exit.txt" 2>&1)" = "again 5 2" ] || fail "broken: the edited On Exit was not taken"
# Mended, the next run takes it.
sed 's/minutes a call"$/minutes a call (mended)"/' "$work/CallTotals.txt" > "$calls"
run mended
grep -q "minutes a call (mended)" "$sample/Output/report.txt" || { fail "mended: the mended text was not taken"; cat "$sample/Output/report.txt"; }
exit $failed
