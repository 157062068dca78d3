#!/bin/sh
# A language error that no method handles, in a run of the program: the report goes to the standard
# error stream and, when the application's information file names one, to the error log; a method's
# text is written as data in both (no control character reaches a terminal).
. "$(dirname "$0")/runner.sh"

# The program placed in an application folder of its own ($WORK/App), whose information file names
# the error log "errors.log", relative to the folder that holds the application folder.
application_with_error_log() {
  mkdir -p "$WORK/App/Contents/MacOS"
  ln "$Q7" "$WORK/App/Contents/MacOS/Q7" 2>/dev/null || cp "$Q7" "$WORK/App/Contents/MacOS/Q7"
  cat > "$WORK/App/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ErrorLogFileName</key><string>errors.log</string></dict></plist>
PLIST
  Q7="$WORK/App/Contents/MacOS/Q7"
}

case_unhandled_error_told_and_logged() {
  application_with_error_log
  escape=$(printf '\033')
  method faulty.txt '$n:=1' "\$x:=\$n+\"${escape}[2J\"" 'Write text to document("after.txt";"went on")'
  method startup.txt 'Faulty'
  build Test --no-data --method Faulty faulty.txt --db 1 startup.txt
  start --structure "$(structure Test)"
  wait_file "$WORK/errors.log" 30 || fail "no error log was written"
  sleep 1
  signal TERM 30
  expect_status 0
  expect_err "location: Faulty, line 2"
  expect_err "error: "
  grep -qiF '\x1b[2J' "$ERR" || fail "the control character of the line is not shown as an escape"
  grep -q "$escape" "$ERR" && fail "a control character reached the standard error stream"
  log=$(cat "$WORK/errors.log" 2>/dev/null)
  echo "$log" | grep -q '^date: ' || fail "the log entry has no date: $log"
  echo "$log" | grep -q "^error: .*error 15 of component 'Q7RT'" || fail "the log entry has no error: $log"
  echo "$log" | grep -qF 'location: Faulty, line 2' || fail "the log entry has no location: $log"
  grep -q "$escape" "$WORK/errors.log" && fail "a control character reached the log"
  # The error aborted the method: its next line did not run.
  [ -e "$WORK/Test.q7base/after.txt" ] && fail "the method went on after the error"
}

# Without an error log named, the report goes to the standard error stream only.
case_unhandled_error_told_without_log() {
  method faulty.txt '$n:=1' '$x:=$n+"a"' 'Write text to document("after.txt";"went on")'
  method startup.txt 'Faulty' 'Write text to document("startup.txt";"done")'
  build Test --no-data --method Faulty faulty.txt --db 1 startup.txt
  start --structure "$(structure Test)"
  i=0
  while ! grep -qF "location: Faulty" "$ERR" 2>/dev/null && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  signal TERM 30
  expect_status 0
  expect_err "location: Faulty, line 2"
  [ -n "$(find "$WORK" -name 'errors.log*')" ] && fail "an error log was written"
}

run_case "$@"
