#!/bin/sh
# A shortcut with relative keys that asks for a new structure: the first run makes the structure and
# its data file from the definition and the exported design resources, and runs the On Startup those
# resources bring; the second opens them as they are and says so; definitions that cannot be applied
# end with status 1 and leave no structure behind.
program="$1"
builder="$2"
folder=$(mktemp -d) || exit 2
trap 'rm -rf "$folder"' EXIT
mkdir -p "$folder/Source" "$folder/build"
export XDG_CONFIG_HOME="$folder/xdg/config" XDG_CACHE_HOME="$folder/xdg/cache" XDG_DATA_HOME="$folder/xdg/data"
# The design resources of a database whose On Startup writes a file, exported as a designer would.
printf 'Write text to document("%s";"started "+Value to text(6*7))\n' "$folder/started.txt" > "$folder/build/startup.txt"
(cd "$folder/build" && "$builder" "$folder/build" Designed --no-data --db 1 startup.txt --export "$folder/Source/Resources") \
  > "$folder/build/out" 2>&1 || { cat "$folder/build/out"; echo "the resources could not be exported"; exit 1; }
cat > "$folder/Source/def.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<base>
 <table name="Companies"><field name="ID" type="4"/><field name="Name" type="10"/></table>
 <table name="Contacts"><field name="Company" type="4"/><field name="Name" type="10"/></table>
 <relation name_Nto1="Company"><related_field kind="source"><field_ref name="Company"><table_ref name="Contacts"/></field_ref></related_field><related_field kind="destination"><field_ref name="ID"><table_ref name="Companies"/></field_ref></related_field></relation>
 <index name="ByName" kind="1"><field_ref name="Name"><table_ref name="Contacts"/></field_ref></index>
</base>
XML
printf 'not XML at all' > "$folder/Source/broken.xml"
printf '<base><table name="T"><field name="X" type="999"/></table></base>' > "$folder/Source/refused.xml"
shortcut() {  # name, definition[, resources key]
  printf '<database_shortcut create_structure_file="true" structure_file="%s.q7base/%s.Q7B" create_data_file="true" data_file="%s.q7base/%s.Q7D" definition_import_file="Source/%s"%s/>\n' \
    "$1" "$1" "$1" "$1" "$2" "${3:-}" > "$folder/$1.Q7Link"
}
failed=0
# The program runs until it is stopped: a run is stopped once On Startup has written its file, or after
# a minute; a run that cannot open ends by itself. Its status is the program's.
run() {
  "$program" --structure "$folder/$1.Q7Link" > "$folder/out" 2> "$folder/err" &
  pid=$!
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ ! -s "$folder/started.txt" ] && [ "$tries" -lt 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
}
catalog() { sqlite3 -readonly "$1" "SELECT name FROM sqlite_schema ORDER BY name" 2>&1; }

shortcut Contacts def.xml ' resources_import_file="Source/Resources/AllResources.xml"'
xmllint --noout "$folder/Source/Resources/AllResources.xml" || { echo "the catalogue is not well-formed"; failed=1; }
run Contacts
base="$folder/Contacts.q7base/Contacts"
[ -f "$base.Q7B" ] || { echo "first run: no structure"; cat "$folder/err"; failed=1; }
[ "$(cat "$folder/started.txt" 2>&1)" = "started 42" ] || { echo "first run: On Startup did not run"; cat "$folder/err"; failed=1; }
rm -f "$folder/started.txt"
[ -f "$base.Q7D" ] || { echo "first run: no data file"; cat "$folder/err"; failed=1; }
tables=$(catalog "$base.Q7D")
structure_before=$(catalog "$base.Q7B")
echo "$tables" | grep -q "v_Companies" && echo "$tables" | grep -q "v_Contacts" || { echo "tables missing: $tables"; failed=1; }
run Contacts
grep -q "exists: it was opened as it is" "$folder/err" || { echo "second run said nothing:"; cat "$folder/err"; failed=1; }
[ "$(catalog "$base.Q7D")" = "$tables" ] || { echo "second run changed the tables"; failed=1; }
# An open writes its stamps into both files, so their bytes change: what the definition made must not.
[ "$(catalog "$base.Q7B")" = "$structure_before" ] || { echo "second run changed the structure"; failed=1; }
[ -f "$folder/started.txt" ] || { echo "second run: On Startup did not run"; failed=1; }

for definition in broken.xml refused.xml; do
  name="Bad${definition%.xml}"
  shortcut "$name" "$definition"
  rm -f "$folder/started.txt"
  run "$name"
  status=$?
  [ "$status" -eq 1 ] || { echo "$definition: status $status"; cat "$folder/err"; failed=1; }
  [ -e "$folder/$name.q7base" ] && { echo "$definition: left $(ls -R "$folder/$name.q7base")"; failed=1; }
  grep -q "$definition" "$folder/err" || { echo "$definition: not named:"; cat "$folder/err"; failed=1; }
done
exit $failed
