# The end-to-end runner of the program: sourced by the case scripts. It runs the built program as a
# child process with per-user folders (XDG) of its own in a temporary folder, and gives the cases
# what they check with: databases made by the builder, the program started in the background or run
# to its end, signals, waits for files, and fingerprints of every file of a folder.
#
# The case script is called as: <case script> PROGRAM BUILDER CASE, with Q7_RESOURCES set.
# It defines case_<CASE> functions and ends with run_case "$@".

set -u

Q7="" BUILDER="" WORK="" Q7_PID="" FAILED=0

# Reports a failure of the case (the case goes on, so that every check of it is told).
fail() {
  echo "FAIL: $*"
  FAILED=1
}

# The work folder and the program's own folders in it; everything goes when the case ends, and a
# program the case left running is interrupted, then killed (only the one it started).
setup() {
  WORK=$(mktemp -d) || exit 2
  export XDG_CONFIG_HOME="$WORK/xdg/config" XDG_CACHE_HOME="$WORK/xdg/cache" XDG_DATA_HOME="$WORK/xdg/data"
  export XDG_RUNTIME_DIR="$WORK/xdg/runtime"
  OUT="$WORK/run/out" ERR="$WORK/run/err"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$WORK/run"
  chmod 700 "$XDG_RUNTIME_DIR"
  trap cleanup EXIT
}

cleanup() {
  # A failed case shows what the program said last, or with Q7_RUNNER_VERBOSE set, any case.
  if [ "$FAILED" -ne 0 ] || [ -n "${Q7_RUNNER_VERBOSE:-}" ]; then show_err; fi
  if [ -n "$Q7_PID" ] && kill -0 "$Q7_PID" 2>/dev/null; then
    kill -TERM "$Q7_PID" 2>/dev/null
    sleep 1
    kill -KILL "$Q7_PID" 2>/dev/null
  fi
  chmod -R u+w "$WORK" 2>/dev/null
  rm -rf "$WORK"
}

# method FILE LINES...: writes a method's lines into $WORK/run/FILE, which build options name.
method() {
  name="$1"
  shift
  : > "$WORK/run/$name"
  for line in "$@"; do printf '%s\n' "$line" >> "$WORK/run/$name"; done
}

# build NAME [builder options: --no-data, --db NUMBER FILE, --method NAME FILE]: makes
# $WORK/NAME.q7base/NAME.Q7B (method files are taken relative to $WORK/run).
build() {
  name="$1"
  shift
  (cd "$WORK/run" && "$BUILDER" "$WORK" "$name" "$@") > "$WORK/run/build" 2>&1 ||
    { cat "$WORK/run/build"; echo "FAIL: the builder could not make $name"; exit 1; }
}

# The structure file of a built database.
structure() { echo "$WORK/$1.q7base/$1.Q7B"; }

# Starts the program in the background with the arguments; its outputs go to $OUT and $ERR.
start() {
  "$Q7" "$@" > "$OUT" 2> "$ERR" &
  Q7_PID=$!
}

# wait_exit SECONDS: waits for the started program to end; answers its status in STATUS (124 when
# it was still running, and then it is killed).
wait_exit() {
  limit=$(( $1 * 10 ))
  i=0
  while kill -0 "$Q7_PID" 2>/dev/null && [ "$i" -lt "$limit" ]; do sleep 0.1; i=$((i + 1)); done
  if kill -0 "$Q7_PID" 2>/dev/null; then
    kill -KILL "$Q7_PID" 2>/dev/null
    wait "$Q7_PID" 2>/dev/null
    STATUS=124
  else
    wait "$Q7_PID"
    STATUS=$?
  fi
  Q7_PID=""
}

# run SECONDS ARGS...: runs the program to its end (at most SECONDS); status in STATUS.
run() {
  seconds="$1"
  shift
  start "$@"
  wait_exit "$seconds"
}

# signal NAME SECONDS: sends the signal to the started program and waits for its end.
signal() {
  kill -"$1" "$Q7_PID" 2>/dev/null
  wait_exit "$2"
}

# wait_file PATH SECONDS: true once the file exists (false when the time ran out or the program
# ended first without making it).
wait_file() {
  limit=$(( $2 * 10 ))
  i=0
  while [ ! -e "$1" ] && [ "$i" -lt "$limit" ]; do
    if [ -n "$Q7_PID" ] && ! kill -0 "$Q7_PID" 2>/dev/null; then break; fi
    sleep 0.1
    i=$((i + 1))
  done
  [ -e "$1" ]
}

# fingerprint FOLDER [NAME...]: the paths and sha256 of every file below the folder, but the files
# named (find -name patterns), the program's own folders, the runner's outputs, the databases'
# "Logs" folders (where the open sequence records each open, failed or not), SQLite's shared-memory
# index files ("-shm"), which every reader of a database in WAL mode writes, and empty WAL files,
# which a reader of a database it may not write leaves behind: none of them holds anything of the
# database.
fingerprint() {
  folder="$1"
  shift
  skip=""
  for name in "$@"; do skip="$skip ! -name $name"; done
  (cd "$folder" && find . -path ./xdg -prune -o -path ./run -prune -o -name Logs -prune -o -type f ! -name '*-shm' \
    ! \( -name '*-wal' -size 0 \) $skip -print0 | sort -z | xargs -0 -r sha256sum)
}

expect_status() {
  [ "$STATUS" -eq "$1" ] || { fail "status $STATUS, expected $1"; show_err; }
}

# expect_err TEXT: the program's standard error holds the text (fixed string).
expect_err() {
  grep -qF -- "$1" "$ERR" || { fail "the error output does not say: $1"; show_err; }
}

show_err() {
  echo "--- standard error:"
  cat "$ERR"
  echo "---"
}

run_case() {
  Q7=$(realpath "$1") BUILDER=$(realpath "$2")
  [ -x "$Q7" ] && [ -x "$BUILDER" ] || { echo "usage: $0 PROGRAM BUILDER CASE"; exit 2; }
  setup
  "case_$3"
  exit $FAILED
}
