#!/bin/sh
# Open requests from a later start of the program: "Q7 --open-request PATH-OR-URL" hands what it names
# to the program already running for the user, which closes its database (On Exit) and opens the
# requested one; with no program running, the start opens it itself.
. "$(dirname "$0")/runner.sh"

# A: On Startup writes a_started.txt and the program then serves; On Exit writes a_exit.txt.
# B: On Startup writes whether a_exit.txt existed then ("0" for a document) and quits.
databases() {
  method a_start.txt "Write text to document(\"$WORK/a_started.txt\";\"a\")"
  method a_exit.txt "Write text to document(\"$WORK/a_exit.txt\";\"exit a\")"
  build A --no-data --db 1 a_start.txt --db 3 a_exit.txt
  method b_start.txt "Write text to document(\"$WORK/b_started.txt\";Value to text(Test path(\"$WORK/a_exit.txt\"))+\" \"+Value to text(Test path(\"$WORK/none.txt\")))" \
    'Quit application'
  build B --no-data --db 1 b_start.txt
}

# second ARGS...: a second start of the program in $WORK, run to its end; status in SECOND, stderr
# in $WORK/run/err2.
second() {
  (cd "$WORK" && "$Q7" "$@") > "$WORK/run/out2" 2> "$WORK/run/err2"
  SECOND=$?
}

start_a() {
  start --structure "$(structure A)"
  wait_file "$WORK/a_started.txt" 30 || fail "On Startup of A did not run"
}

case_second_start_hands_over_the_request() {
  databases
  start_a
  # A relative path, taken against the second start's own folder.
  second --open-request B.q7base/B.Q7B
  [ "$SECOND" -eq 0 ] || fail "the second start ended with $SECOND"
  grep -qF "B.Q7B was handed to the running program" "$WORK/run/err2" || { fail "the second start did not say it handed the request over"; cat "$WORK/run/err2"; }
  grep -qF "Clean application quit" "$WORK/run/err2" && fail "the second start ran a database itself"
  wait_exit 60
  expect_status 0
  [ "$(cat "$WORK/a_exit.txt" 2>/dev/null)" = "exit a" ] || fail "On Exit of A did not run"
  [ -e "$WORK/b_started.txt" ] || { fail "the first program did not open B"; return; }
  set -- $(cat "$WORK/b_started.txt")
  [ "$1" != "$2" ] || fail "B started before the On Exit of A had run"
}

case_request_opens_here_when_none_runs() {
  databases
  run 60 --open-request "file://$WORK/B.q7base/B.Q7B"
  expect_status 0
  [ -e "$WORK/b_started.txt" ] || fail "B was not opened"
  grep -qF "handed to the running program" "$ERR" && fail "the start says it handed the request over"
  # What names no database is refused like a structure that cannot be opened.
  run 60 --open-request "$WORK/run/a_start.txt"
  expect_status 1
  expect_err "cannot open the database"
}

case_requests_naming_no_database_change_nothing() {
  databases
  start_a
  for request in "$WORK/run/a_start.txt" "$WORK" "https://example.invalid/B.Q7B"; do
    second --open-request "$request"
    [ "$SECOND" -eq 0 ] || fail "the second start for $request ended with $SECOND"
  done
  # A request for B after them is still served: the channel outlives the ignored ones.
  second --open-request "$(structure B)"
  wait_exit 60
  expect_status 0
  expect_err "names no database; nothing is opened"
  [ "$(grep -c 'names no database' "$ERR")" -eq 3 ] || fail "not every request naming no database was told"
  [ -e "$WORK/b_started.txt" ] || fail "the request for B after them was not served"
}

run_case "$@"
