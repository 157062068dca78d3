#!/bin/sh
# Method texts the loader cannot take, in the sample application: each is told on standard error
# with its file name and the reason, the others are taken and run, and the sources are left as they
# were. A "Methods" that is a document, and an "Export" that is a document, are told too.
#   contacts_bad_sources.sh PROGRAM SOURCE_ROOT
. "$(dirname "$0")/sample_setup.sh"
methods="$sample/Source/Methods"
run() {
  (cd "$work" && timeout -s KILL 120 "$program" examples/contacts/Contacts.q7link) > "$work/out" 2> "$work/err"
  status=$?
  [ "$status" -eq 0 ] || { fail "$1: status $status"; cat "$work/err"; }
}
# told FILE REASON: standard error names the file with the reason (a fixed text).
told() { grep -qF "Q7: Methods/$1: $2" "$work/err" || fail "not told: Methods/$1: $2"; }

attributes='  //%attributes = {"lang":"en"} comment added and reserved by Q7.'
mkdir -p "$methods/Deep/er"
printf '%s\n$0:=1' "$attributes" > "$methods/Deep/er/Method.txt"
printf 'notes' > "$methods/Notes.md"
printf '  //%%attributes = {"lang":"en",} comment added and reserved by Q7.\n$0:=1' > "$methods/BadAttributes.txt"
printf '  //%%attributes = no object here\n$0:=1' > "$methods/NoObject.txt"
cp "$methods/IsoDate.txt" "$methods/isodate.txt"
printf '%s\n$0:=1' "$attributes" > "$methods/[databaseMethod]/onNothing.txt"
printf '%s\n$0:=1' "$attributes" > "$methods/[trigger]/Nowhere.txt"
printf '%s\n$0:="caf\351"' "$attributes" > "$methods/Latin1.txt"
printf '%s\n$0:=1' "$attributes" > "$methods/Bad name with spaces and far too long to be one.txt"
before=$(cd "$sample/Source" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
run bad
told "Deep/er/Method.txt" "not a method path"
told "Notes.md" "not a method path"
told "BadAttributes.txt" "the attributes line is not JSON (error"
told "NoObject.txt" "the attributes line holds no JSON object"
told "isodate.txt" "the same method as Methods/IsoDate.txt"
told "[databaseMethod]/onNothing.txt" "no database method has the name onNothing (error"
told "[trigger]/Nowhere.txt" "no table has the name Nowhere"
told "Latin1.txt" "not UTF-8 text"
told "Bad name with spaces and far too long to be one.txt" "the method cannot be made (error -9776"
[ "$(grep -c "^Q7: Methods/" "$work/err")" -eq 9 ] || { fail "other files told"; cat "$work/err"; }
diff "$here/contacts_report.expected" "$sample/Output/report.txt" || fail "the other methods were not taken and run"
[ "$(cd "$sample/Source" && find . -type f -print0 | sort -z | xargs -0 sha256sum)" = "$before" ] || fail "the sources changed"

# An Export that is a document: told, nothing exported, the rest done.
rm -rf "$sample/Export"
printf 'keep me' > "$sample/Export"
run export
grep -qF "Export: a document where the export folder should be" "$work/err" || { fail "the Export document not told"; cat "$work/err"; }
[ "$(cat "$sample/Export")" = "keep me" ] || fail "the Export document changed"

# A Methods that is a document: told, and the database quits with nothing loaded.
rm -rf "$methods"
printf 'not a folder' > "$methods"
run methods
grep -qF "Methods: a document where the folder of the method texts should be" "$work/err" || { fail "the Methods document not told"; cat "$work/err"; }
exit $failed
