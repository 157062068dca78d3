#!/bin/sh
# The journal of a data file across a crash: the program killed (SIGKILL) after its saves were
# acknowledged and before they were flushed into the data file, then started again, takes the
# journal up and integrates what the data file lacks; a journal of another data file is refused
# and leaves the data file as it was.
. "$(dirname "$0")/runner.sh"

# The records of People in a data file, read by sqlite3 (names in order, comma-separated).
people() {
  sqlite3 "$1" "SELECT group_concat(Name, ',') FROM (SELECT Name FROM v_People ORDER BY Name)"
}

# Runs the database until its saves are acknowledged, then kills it: nothing is flushed in between.
run_and_kill() {
  rm -f "$WORK/saved.txt"
  start --structure "$(structure Test)"
  wait_file "$WORK/saved.txt" 30 || fail "On Startup did not save its records"
  kill -KILL "$Q7_PID"
  wait_exit 10
}

# The records saved before the kill are in the data file after the next run, which integrated them.
# Builder options follow (with --no-data the program makes the data file and its journal).
kill_then_integration() {
  method startup.txt \
    'If (Count table records([People])=0)' \
    'Create new record([People])' '[People]Name:="Ann"' 'Save current record([People])' \
    'Create new record([People])' '[People]Name:="Bea"' 'Save current record([People])' \
    'Create new record([People])' '[People]Name:="Cid"' 'Save current record([People])' \
    "Write text to document(\"$WORK/saved.txt\";\"saved\")" \
    'Delay process(Current process number;6000)' \
    'Else' \
    "Write text to document(\"$WORK/count.txt\";Value to text(Count table records([People])))" \
    'Create new record([People])' '[People]Name:="Dee"' 'Save current record([People])' \
    'Quit application' \
    'End if'
  build Test --journal --db 1 startup.txt "$@"
  data="$WORK/Test.q7base/Test.Q7D"
  journal="$WORK/Test.q7base/Test.journal"
  run_and_kill
  [ -s "$journal" ] || fail "no journal holds the saves"
  [ -z "$(people "$data")" ] || fail "the records were flushed before the kill, nothing is left to integrate: $(people "$data")"
  run 60 --structure "$(structure Test)"
  expect_status 0
  [ "$(cat "$WORK/count.txt" 2>/dev/null)" = "3" ] || fail "the second run saw $(cat "$WORK/count.txt" 2>/dev/null) records, expected 3"
  [ "$(people "$data")" = "Ann,Bea,Cid,Dee" ] || fail "the data file holds '$(people "$data")', expected Ann,Bea,Cid,Dee"
  # The journal was taken up again: the record saved after the integration is in it too, so a
  # third run after another kill would find it.
  grep -q "Dee" "$journal" || fail "the record saved after the integration is not in the journal"
  grep -qF "log integration" "$WORK/Test.q7base/Logs/"Backup\ Journal*.txt 2>/dev/null ||
    fail "the backup journal does not tell of the integration"
}

case_kill_before_flush_then_integration() {
  kill_then_integration
}

case_journal_made_by_the_program_survives_a_kill() {
  kill_then_integration --no-data
}

# A journal of another data file in place of the database's own: the next run refuses it, says so
# with the journal's path, and leaves the data file byte for byte as it was.
case_journal_of_another_data_file_refused() {
  method startup.txt \
    'Create new record([People])' '[People]Name:="Ann"' 'Save current record([People])' \
    "Write text to document(\"$WORK/saved.txt\";\"saved\")" \
    'Delay process(Current process number;6000)'
  build Test --journal --db 1 startup.txt
  build Other --journal
  data="$WORK/Test.q7base/Test.Q7D"
  journal="$WORK/Test.q7base/Test.journal"
  run_and_kill
  cp "$WORK/Other.q7base/Other.journal" "$journal"
  # What the killed run left in the write-ahead logs goes into the files first, so that the
  # fingerprint is of the files as any later opening finds them.
  for file in "$WORK/Test.q7base/Test.Q7B" "$data"; do
    sqlite3 "$file" 'PRAGMA wal_checkpoint(TRUNCATE);' > /dev/null || fail "sqlite3 could not read $file"
  done
  before=$(fingerprint "$WORK/Test.q7base")
  run 60 --structure "$(structure Test)"
  expect_status 1
  expect_err "does not belong to the data file"
  expect_err "$journal"
  [ "$(fingerprint "$WORK/Test.q7base")" = "$before" ] || fail "the refused open changed the database's files"
  [ -z "$(people "$data")" ] || fail "records of the other journal reached the data file"
}

run_case "$@"
