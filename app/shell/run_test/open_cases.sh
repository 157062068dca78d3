#!/bin/sh
# The program run on databases: a first run makes the data file beside the structure, a second run
# uses it, and every database that cannot be opened is refused with its path and status 1, with no On
# Startup, no data file made and every file left byte for byte as it was.
. "$(dirname "$0")/runner.sh"

# On Startup writes "started.txt" beside the structure with a text it computes: the mark that the
# refused runs must not leave.
startup_methods() {
  method startup.txt '$n:=6*7' 'Write text to document("started.txt";"started "+Value to text($n))'
}

# The text On Startup wrote, or nothing.
started_text() { cat "$WORK/Test.q7base/started.txt" 2>/dev/null; }

# A database that has been opened once, closed, and is ready to be refused in some way.
opened_database() {
  startup_methods
  build Test --no-data --db 1 startup.txt
  start --structure "$(structure Test)"
  wait_file "$WORK/Test.q7base/Test.Q7D" 30 || fail "no data file was made"
  sleep 1
  signal INT 30
  expect_status 0
}

# refused PATH ARGS...: runs the program on what it must refuse: status 1, PATH on standard error, no
# file changed, made or removed below $WORK (see fingerprint), the structure included.
refused() {
  path_told="$1"
  shift
  rm -f "$WORK/Test.q7base/started.txt"
  before=$(fingerprint "$WORK")
  run 60 "$@"
  after=$(fingerprint "$WORK")
  expect_status 1
  expect_err "$path_told"
  [ -e "$WORK/Test.q7base/started.txt" ] && fail "On Startup ran"
  [ "$before" = "$after" ] || { fail "files changed"; echo "$before" > "$WORK/run/before"; echo "$after" | diff "$WORK/run/before" - ; }
}

# The first run makes the data file beside the structure and runs On Startup; the second one, given
# the package folder, runs it again on the same data file.
case_first_and_second_run() {
  startup_methods
  build Test --no-data --db 1 startup.txt
  data="$WORK/Test.q7base/Test.Q7D"
  [ -e "$data" ] && fail "the builder made a data file"
  start --structure "$(structure Test)"
  wait_file "$WORK/Test.q7base/started.txt" 30 || fail "On Startup wrote no started.txt"
  [ "$(started_text)" = "started 42" ] || fail "started.txt holds: $(started_text)"
  [ -e "$data" ] || fail "no data file beside the structure"
  signal INT 30
  expect_status 0
  identity=$(sqlite3 "$data" 'SELECT hex(data_uuid) FROM q7_data')
  [ -n "$identity" ] || fail "the data file has no identity"
  rm "$WORK/Test.q7base/started.txt"
  start --structure "$WORK/Test.q7base"
  wait_file "$WORK/Test.q7base/started.txt" 30 || fail "the second On Startup wrote no started.txt"
  signal TERM 30
  expect_status 0
  [ "$(sqlite3 "$data" 'SELECT hex(data_uuid) FROM q7_data')" = "$identity" ] || fail "the second run replaced the data file"
  [ "$(find "$WORK/Test.q7base" -name '*.Q7D' | wc -l)" -eq 1 ] || fail "a second data file was made"
}

case_missing_path() {
  refused "$WORK/nowhere/X.Q7B" --structure "$WORK/nowhere/X.Q7B"
  [ -e "$WORK/nowhere" ] && fail "the missing folder was made"
}

case_text_file() {
  printf 'hello\n' > "$WORK/X.Q7B"
  refused "$WORK/X.Q7B" --structure "$WORK/X.Q7B"
}

case_truncated_structure() {
  opened_database
  file=$(structure Test)
  head -c 3000 "$file" > "$WORK/cut" && cat "$WORK/cut" > "$file" && rm "$WORK/cut"
  rm -f "$WORK/Test.q7base/Test.Q7D"
  refused "$file" --structure "$file"
  [ -e "$WORK/Test.q7base/Test.Q7D" ] && fail "a data file was made"
}

case_scribbled_structure() {
  opened_database
  file=$(structure Test)
  size=$(wc -c < "$file")
  head -c $((size / 2)) /dev/urandom | dd of="$file" bs=1 seek=100 conv=notrunc 2>/dev/null
  refused "$file" --structure "$file"
}

case_structure_held_by_a_running_program() {
  opened_database
  file=$(structure Test)
  rm -f "$WORK/Test.q7base/started.txt"
  start --structure "$file"
  first=$Q7_PID
  # On Startup runs once the first program holds the database: only then may the second one start.
  wait_file "$WORK/Test.q7base/started.txt" 60 || fail "the first run did not start"
  Q7_PID=""
  "$Q7" --structure "$file" > "$OUT.2" 2> "$ERR.2" &
  Q7_PID=$!
  wait_exit 60
  cp "$ERR.2" "$ERR"
  expect_status 1
  expect_err "$file"
  Q7_PID=$first
  signal INT 30
  expect_status 0
}

case_newer_structure() {
  opened_database
  file=$(structure Test)
  sqlite3 "$file" 'UPDATE q7_file SET major=major+1' || fail "sqlite3 could not raise the version"
  refused "$file" --structure "$file"
}

case_newer_data_file() {
  opened_database
  sqlite3 "$WORK/Test.q7base/Test.Q7D" 'UPDATE q7_file SET major=major+1' || fail "sqlite3 could not raise the version"
  refused "$(structure Test)" --structure "$(structure Test)"
}

case_read_only_structure() {
  opened_database
  file=$(structure Test)
  chmod 0444 "$file"
  refused "$file" --structure "$file"
}

case_data_file_held_with_flock() {
  opened_database
  data="$WORK/Test.q7base/Test.Q7D"
  # The case's shell holds the lock itself (on a descriptor of its own), so nothing outlives the case.
  exec 9<"$data"
  flock -x 9 || fail "flock could not take the lock"
  refused "$(structure Test)" --structure "$(structure Test)"
  exec 9<&-
}

case_missing_linked_data_file() {
  startup_methods
  build Test --db 1 startup.txt
  rm "$WORK/Test.q7base/Test.Q7D"
  refused "$WORK/Test.q7base/Test.Q7D" --structure "$(structure Test)"
  [ -e "$WORK/Test.q7base/Test.Q7D" ] && fail "a data file was made"
}

case_data_file_of_another_structure() {
  startup_methods
  build Test --db 1 startup.txt
  build Other
  refused "$(structure Test)" --structure "$(structure Test)" --data "$WORK/Other.q7base/Other.Q7D"
}

run_case "$@"
