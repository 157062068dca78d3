#!/bin/sh
# A database with passwords opened through a shortcut that gives the user and the password: the right
# password opens it and runs On Startup, a wrong one (or none) ends with status 1 and the refusal, On
# Startup never runs, and no password is ever written to the outputs or the database's log.
. "$(dirname "$0")/runner.sh"

DESIGNER_PASSWORD='Dés1gner-secret'
ANN_PASSWORD='ännchen ☃ 秘密 pw'

# The database: the Designer and Ann have passwords; On Startup writes its mark.
users_database() {
  method startup.txt 'Write text to document("started.txt";"started")'
  build Test --no-data --db 1 startup.txt --user Designer "$DESIGNER_PASSWORD" --user Ann "$ANN_PASSWORD"
}

# shortcut FILE USER PASSWORD: a shortcut to the database with that login.
shortcut() {
  printf '<database_shortcut structure_file="Test.q7base/Test.Q7B" user_name="%s" password="%s"/>\n' "$2" "$3" \
    > "$WORK/$1"
}

started_text() { cat "$WORK/Test.q7base/started.txt" 2>/dev/null; }

# No password, given or tried, appears on the outputs or in the database's logs.
no_secret_told() {
  for secret in "$DESIGNER_PASSWORD" "$ANN_PASSWORD" "$@"; do
    if grep -rqF -- "$secret" "$OUT" "$ERR" "$WORK/Test.q7base/Logs" 2>/dev/null; then fail "a password was written out"; fi
  done
}

# A login refused: status 1, the refusal and the database named, no On Startup.
refused_login() {
  rm -f "$WORK/Test.q7base/started.txt"
  run 60 --structure "$WORK/$1"
  expect_status 1
  expect_err "$2"
  expect_err "cannot open the database"
  [ -e "$WORK/Test.q7base/started.txt" ] && fail "On Startup ran after a refused login"
}

case_right_password_opens() {
  users_database
  for user in Ann Designer; do
    [ "$user" = Ann ] && password="$ANN_PASSWORD" || password="$DESIGNER_PASSWORD"
    shortcut "$user.Q7Link" "$user" "$password"
    rm -f "$WORK/Test.q7base/started.txt"
    start --structure "$WORK/$user.Q7Link"
    wait_file "$WORK/Test.q7base/started.txt" 30 || fail "$user: On Startup did not run"
    [ "$(started_text)" = "started" ] || fail "$user: started.txt holds: $(started_text)"
    signal TERM 30
    expect_status 0
    no_secret_told
  done
}

case_wrong_password_refused() {
  users_database
  shortcut Wrong.Q7Link Ann 'not-her-password'
  refused_login Wrong.Q7Link "the login was refused"
  no_secret_told 'not-her-password'
  # A user that does not exist is refused alike, and so is a shortcut that gives no user at all.
  shortcut Nobody.Q7Link Nobody "$ANN_PASSWORD"
  refused_login Nobody.Q7Link "the login was refused"
  printf '<database_shortcut structure_file="Test.q7base/Test.Q7B"/>\n' > "$WORK/None.Q7Link"
  refused_login None.Q7Link "asks for a user and a password"
  no_secret_told
}

run_case "$@"
