#!/bin/sh
# The program switching data files from its own code: a data file it could not open is refused while
# the running one goes on; a new or existing data file of the structure is what the program restarts
# on once the running code ends.
. "$(dirname "$0")/runner.sh"

expect_file() {
  [ -e "$1" ] || { fail "no $(basename "$1") was written"; return; }
  [ "$(cat "$1")" = "$2" ] || fail "$(basename "$1") holds '$(cat "$1")', expected '$2'"
}

# On Startup on the first data file asks for another structure's data file (refused, the run goes
# on), then for a new one; on the new one it asks for the first again; back on it, it quits.
case_another_data_file_restarts_on_it() {
  first="$WORK/Test.q7base/Test.Q7D" second="$WORK/Second.Q7D" foreign="$WORK/Other.q7base/Other.Q7D"
  method catch.txt '$x:=0'
  method startup.txt \
    '$path:=Data file path' \
    "If (\$path=\"$second\")" \
    "Write text to document(\"$WORK/second.txt\";\$path)" \
    'Create new record([People])' \
    '[People]Name:="second"' \
    'Save current record([People])' \
    "Open other data file(\"$first\")" \
    'Else' \
    "If (Test path(\"$WORK/second.txt\")=1)" \
    "Write text to document(\"$WORK/third.txt\";\$path+\" \"+Value to text(Count table records([People])))" \
    'Quit application' \
    'Else' \
    'Install error method("Catch")' \
    "Open other data file(\"$foreign\")" \
    "Write text to document(\"$WORK/refused.txt\";Value to text(OK)+\" \"+Value to text(Error)+\" \"+Data file path)" \
    'Install error method("")' \
    "Create other data file(\"$second\")" \
    "Write text to document(\"$WORK/switch.txt\";Value to text(OK))" \
    'End if' \
    'End if'
  build Test --db 1 startup.txt --method Catch catch.txt
  build Other
  other_before=$(fingerprint "$WORK/Other.q7base")
  run 120 --structure "$(structure Test)"
  expect_status 0
  expect_file "$WORK/refused.txt" "0 -37 $first"
  expect_file "$WORK/switch.txt" "1"
  expect_file "$WORK/second.txt" "$second"
  expect_file "$WORK/third.txt" "$first 0"
  # The record saved on the second data file is there, read by the SQLite tool.
  count=$(sqlite3 -readonly "$second" 'SELECT count(*) FROM v_People' 2>&1)
  [ "$count" = "1" ] || fail "the second data file holds $count records"
  [ "$(fingerprint "$WORK/Other.q7base")" = "$other_before" ] || fail "the refused data file changed"
}

# Create other data file on a path that exists, then on a folder that does not: refused each time,
# no restart, and nothing written.
case_new_data_file_refused_where_it_cannot_be_made() {
  method startup.txt \
    'Install error method("Catch")' \
    "Create other data file(\"$WORK/Test.q7base/Test.Q7D\")" \
    "Write text to document(\"$WORK/exists.txt\";Value to text(OK)+\" \"+Value to text(Error))" \
    "Create other data file(\"$WORK/missing/New.Q7D\")" \
    "Write text to document(\"$WORK/missing.txt\";Value to text(OK)+\" \"+Value to text(Error))" \
    'Quit application'
  method catch.txt '$x:=0'
  build Test --db 1 startup.txt --method Catch catch.txt
  run 120 --structure "$(structure Test)"
  expect_status 0
  expect_file "$WORK/exists.txt" "0 -48"
  expect_file "$WORK/missing.txt" "0 -120"
  [ -e "$WORK/missing" ] && fail "a folder was made"
}

run_case "$@"
