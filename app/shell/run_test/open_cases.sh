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

# Resource types in the structure's resources table (decimal of their four characters).
PAQ7=1346457911 PRQ7=1347572023 CCQ7=1128485175 DBPR=1145196626

# scribble_resource STRUCTURE TYPE ID HEX: replaces a stored resource's bytes, as damage would.
scribble_resource() {
  view=$(sqlite3 "$1" "SELECT sql FROM sqlite_master WHERE name='v_Resources'")
  column() { printf '%s' "$view" | sed -n "s/.*\"\(f_[0-9A-F]*\)\" AS \"$1\".*/\1/p"; }
  table=$(printf '%s' "$view" | sed -n 's/.* FROM "\(t_[0-9A-F]*\)".*/\1/p')
  changed=$(sqlite3 "$1" "UPDATE \"$table\" SET \"$(column Data)\"=x'$4' WHERE \"$(column Type)\"=$2 AND \"$(column ID)\"=$3 RETURNING rec")
  [ -n "$changed" ] || fail "no resource $2 $3 to scribble in $1"
}

# A copied package runs on the data file in its own folder, never the original's (held here, so
# that reaching for it would be refused), and the original's files stay as they were; the original
# moved elsewhere still finds the data file beside its structure.
case_copied_and_moved_package() {
  opened_database
  original=$(fingerprint "$WORK/Test.q7base")
  mkdir "$WORK/copy" "$WORK/moved" && cp -a "$WORK/Test.q7base" "$WORK/copy/" || fail "the package could not be copied"
  exec 9<"$WORK/Test.q7base/Test.Q7D"
  flock -x 9 || fail "flock could not take the lock"
  rm -f "$WORK/copy/Test.q7base/started.txt"
  start --structure "$WORK/copy/Test.q7base/Test.Q7B"
  wait_file "$WORK/copy/Test.q7base/started.txt" 30 || fail "the copy did not run On Startup"
  signal INT 30
  expect_status 0
  exec 9<&-
  [ "$(fingerprint "$WORK/Test.q7base")" = "$original" ] || fail "running the copy changed the original's files"
  [ "$(find "$WORK/copy" -name '*.Q7D' | wc -l)" -eq 1 ] || fail "the copy made another data file"
  mv "$WORK/Test.q7base" "$WORK/moved/" || fail "the package could not be moved"
  rm -f "$WORK/moved/Test.q7base/started.txt"
  start --structure "$WORK/moved/Test.q7base"
  wait_file "$WORK/moved/Test.q7base/started.txt" 30 || fail "the moved package did not run On Startup"
  signal TERM 30
  expect_status 0
  [ "$(find "$WORK/moved" -name '*.Q7D' | wc -l)" -eq 1 ] || fail "the moved package made another data file"
}

# Users and groups that cannot be read: every login is refused with the reason, no default user
# stands in for them, and the stored bytes stay as they were.
case_damaged_users_resource() {
  opened_database
  scribble_resource "$(structure Test)" $PAQ7 0 5642414701000000ffff
  refused "users and groups of the database are damaged" --structure "$(structure Test)"
  expect_err "$(structure Test)"
}

# A damaged parameter record refuses the open and leaves the structure byte for byte as it was.
case_damaged_parameter_record() {
  opened_database
  scribble_resource "$(structure Test)" $PRQ7 0 0102
  refused "$(structure Test)" --structure "$(structure Test)"
}

# A data file that opens only read-only (of a newer minor version; or without write permission,
# which binds users other than root) is refused, the structure untouched.
case_read_only_data_file() {
  opened_database
  data="$WORK/Test.q7base/Test.Q7D"
  sqlite3 "$data" 'UPDATE q7_file SET minor=minor+1' || fail "sqlite3 could not raise the version"
  refused "$(structure Test)" --structure "$(structure Test)"
  sqlite3 "$data" 'UPDATE q7_file SET minor=minor-1' || fail "sqlite3 could not lower the version"
  chmod 0444 "$data"
  [ -w "$data" ] || refused "$(structure Test)" --structure "$(structure Test)"
}

# A shortcut asking to create a data file that exists: refused with the system's reason in words,
# its number signed and its component, and the structure left as it was.
case_existing_file_named_for_creation() {
  opened_database
  printf '<database_shortcut structure_file="file://%s" data_file="file://%s" create_data_file="true"/>\n' \
    "$(structure Test)" "$WORK/Test.q7base/Test.Q7D" > "$WORK/Create.Q7Link"
  refused "$WORK/Test.q7base/Test.Q7D" --structure "$WORK/Create.Q7Link"
  expect_err "File exists (error 17 of component 'POSX')"
  grep -q "error [0-9]\{6,\} of component" "$ERR" && fail "an error number is written unsigned"
}

# A shortcut that names no usable structure, or a missing one: status 1 and the reason.
case_shortcut_without_structure() {
  printf '<database_shortcut/>\n' > "$WORK/Empty.Q7Link"
  refused "$WORK/Empty.Q7Link: the database shortcut names no structure file" --structure "$WORK/Empty.Q7Link"
  # A key without a scheme is a reference relative to the shortcut: a full path names that file.
  printf '<database_shortcut structure_file="%s"/>\n' "$WORK/Test.q7base/Test.Q7B" > "$WORK/Plain.Q7Link"
  refused "$WORK/Test.q7base/Test.Q7B: no such file" --structure "$WORK/Plain.Q7Link"
  printf '<database_shortcut structure_file="file://%s"/>\n' "$WORK/gone/Test.Q7B" > "$WORK/Gone.Q7Link"
  refused "$WORK/gone/Test.Q7B: no such file" --structure "$WORK/Gone.Q7Link"
  grep -qi "older version\|convert" "$ERR" && fail "a missing structure was taken for an older one"
}

# A data file named with another extension is the one opened; a missing one is refused, and no
# other data file is written in its place.
case_data_file_with_another_extension() {
  startup_methods
  build Test --no-data --db 1 startup.txt
  refused "$WORK/Mine.dat" --structure "$(structure Test)" --data "$WORK/Mine.dat"
  [ -e "$WORK/Test.q7base/Test.Q7D" ] && fail "the default data file was made"
  rm -rf "$WORK/Test.q7base"
  build Test --db 1 startup.txt
  mv "$WORK/Test.q7base/Test.Q7D" "$WORK/Mine.dat"
  start --structure "$(structure Test)" --data "$WORK/Mine.dat"
  wait_file "$WORK/Test.q7base/started.txt" 30 || fail "On Startup did not run on the data file given"
  signal INT 30
  expect_status 0
  expect_err "the data file used is $WORK/Mine.dat"
  [ -e "$WORK/Test.q7base/Test.Q7D" ] && fail "the default data file was made"
}

# wait_told TEXT SECONDS: waits until the running program has said the text on standard error.
wait_told() {
  i=0
  while ! grep -qF -- "$1" "$ERR" && [ "$i" -lt $(( $2 * 10 )) ] && kill -0 "$Q7_PID" 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
}

# Damaged code of On Startup, or a damaged list of database methods: said on standard error with the
# method's name; the program goes on.
case_damaged_method_code() {
  opened_database
  file=$(structure Test)
  code=$(sqlite3 "$file" "SELECT ID FROM v_Resources WHERE Type=$CCQ7 LIMIT 1")
  scribble_resource "$file" $CCQ7 "$code" 00010203040506070809
  rm -f "$WORK/Test.q7base/started.txt"
  start --structure "$file"
  wait_told "the method On Startup cannot be run" 60
  signal INT 30
  expect_status 0
  expect_err "the method On Startup cannot be run: its code is damaged"
  scribble_resource "$file" $DBPR 0 0102
  start --structure "$file"
  wait_told "the list of database methods" 60
  signal INT 30
  expect_status 0
  expect_err "the list of database methods is damaged"
}

run_case "$@"
