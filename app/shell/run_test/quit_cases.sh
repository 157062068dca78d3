#!/bin/sh
# The program ended by a signal, by its own On Startup, or while On Startup never returns: in every
# case the On Exit method runs before the program ends with status 0.
. "$(dirname "$0")/runner.sh"

# A database whose On Startup writes started.txt with a text the method computes and whose On Exit
# writes exit.txt; extra lines are added to On Startup.
quit_database() {
  method startup.txt 'n:=6*7' "Write text to document(\"$WORK/started.txt\";\"started \"+Value to text(n))" "$@"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  build Test --no-data --db 1 startup.txt --db 3 exit.txt
}

expect_file() {
  [ -e "$1" ] || { fail "no $(basename "$1") was written"; return; }
  [ "$(cat "$1")" = "$2" ] || fail "$(basename "$1") holds '$(cat "$1")', expected '$2'"
}

# signalled NAME: the program runs until the signal, then writes exit.txt and ends with status 0.
signalled() {
  quit_database
  start --structure "$(structure Test)"
  wait_file "$WORK/started.txt" 30 || fail "On Startup did not run"
  expect_file "$WORK/started.txt" "started 42"
  [ -e "$WORK/Test.q7base/Test.Q7D" ] || fail "no data file was made beside the structure"
  [ -e "$WORK/exit.txt" ] && fail "On Exit ran before the quit"
  signal "$1" 30
  expect_status 0
  expect_file "$WORK/exit.txt" "exit"
}

# Once On Startup has returned, the first process serves the posted commands: the interrupt's 'QUIT'
# is posted to it and carried out by the application's command dispatcher.
case_interrupt_runs_on_exit() {
  signalled INT
}

case_terminate_runs_on_exit() {
  signalled TERM
  # A second run uses the same data file.
  data="$WORK/Test.q7base/Test.Q7D"
  identity=$(sqlite3 "$data" 'SELECT hex(data_id) FROM q7_data' 2>&1)
  rm -f "$WORK/started.txt" "$WORK/exit.txt"
  start --structure "$(structure Test)"
  wait_file "$WORK/started.txt" 30 || fail "On Startup did not run the second time"
  signal TERM 30
  expect_status 0
  expect_file "$WORK/exit.txt" "exit"
  [ "$(sqlite3 "$data" 'SELECT hex(data_id) FROM q7_data' 2>&1)" = "$identity" ] || fail "the second run replaced the data file"
}

case_startup_quits_by_itself() {
  quit_database 'Quit application' "Write text to document(\"$WORK/after.txt\";\"x\")"
  run 60 --structure "$(structure Test)"
  expect_status 0
  expect_file "$WORK/started.txt" "started 42"
  expect_file "$WORK/exit.txt" "exit"
  [ -e "$WORK/after.txt" ] && fail "the method went on after the quit"
}

# The loop's condition stays true with what the language has built, and the loop says it is
# running (looping.txt) before the interrupt comes; nothing after the loop runs.
case_interrupt_aborts_endless_startup() {
  quit_database 'i:=0' 'While (i>=0)' 'i:=i+1' 'If (i=1000)' "Write text to document(\"$WORK/looping.txt\";\"looping\")" \
    'End if' 'End while' "Write text to document(\"$WORK/after.txt\";\"x\")"
  start --structure "$(structure Test)"
  wait_file "$WORK/started.txt" 30 || fail "On Startup did not run"
  wait_file "$WORK/looping.txt" 30 || fail "On Startup is not looping"
  sleep 1
  [ -e "$WORK/after.txt" ] && fail "the loop ended by itself"
  signal INT 60
  expect_status 0
  expect_file "$WORK/exit.txt" "exit"
  [ -e "$WORK/after.txt" ] && fail "the method went on after the interrupt"
}

# On Exit gives the database an On Startup method it did not have (Set method code): the new code is
# stored in the structure as a method's token stream, and the next open runs it.
case_on_exit_makes_the_next_on_startup() {
  method exit.txt 'q:=Character from code(34)' \
    "Set method code(\"[databaseMethod]/onStartup\";\"Write text to document(\"+q+\"$WORK/made.txt\"+q+\";\"+q+\"made \"+q+\"+Value to text(6*7))\")" \
    "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  build Test --no-data --db 3 exit.txt
  file=$(structure Test)
  codes() { sqlite3 -readonly "$file" "SELECT count(*) FROM v_Resources WHERE Type=1128485175" 2>&1; }  # 'CCQ7'
  before=$(codes)
  start --structure "$file"
  wait_file "$WORK/Test.q7base/Test.Q7D" 30 || fail "the database was not opened"
  sleep 2
  signal TERM 30
  expect_status 0
  expect_file "$WORK/exit.txt" "exit"
  [ -e "$WORK/made.txt" ] && fail "an On Startup ran in the first run"
  after=$(codes)
  [ "$after" = "$((before + 1))" ] || fail "method code resources: $before before the run, $after after"
  start --structure "$file"
  wait_file "$WORK/made.txt" 30 || fail "the On Startup made by On Exit did not run"
  expect_file "$WORK/made.txt" "made 42"
  signal TERM 30
  expect_status 0
}

# The quit with -3 and the restart command open the same database again in a new pass (On Exit,
# then On Startup once more, with the same data file); the quit with -2 ends the program. Each
# start writes its own file: the third start quits.
case_restart_opens_the_same_database_again() {
  method startup.txt \
    "If (Test path(\"$WORK/start2.txt\")=1)" \
    "Write text to document(\"$WORK/start3.txt\";\"3\")" \
    'Quit application(-2)' \
    'Else' \
    "If (Test path(\"$WORK/start1.txt\")=1)" \
    "Write text to document(\"$WORK/start2.txt\";\"2\")" \
    'Quit application(-3)' \
    'Else' \
    "Write text to document(\"$WORK/start1.txt\";\"1\")" \
    'Restart application' \
    "Write text to document(\"$WORK/restart_ok.txt\";Value to text(OK))" \
    'End if' \
    'End if'
  method exit.txt "Write text to document(\"$WORK/exit\"+Value to text(Milliseconds since startup)+\".txt\";\"exit\")"
  build Test --no-data --db 1 startup.txt --db 3 exit.txt
  run 120 --structure "$(structure Test)"
  expect_status 0
  for n in 1 2 3; do [ -e "$WORK/start$n.txt" ] || fail "start $n did not happen"; done
  expect_file "$WORK/restart_ok.txt" "1"
  exits=$(ls "$WORK" | grep -c '^exit.*\.txt$')
  [ "$exits" = 3 ] || fail "On Exit ran $exits times, expected 3"
  datas=$(find "$WORK" -name '*.Q7D' | wc -l)
  [ "$datas" = 1 ] || fail "$datas data files, expected 1"
}

run_case "$@"
