#!/bin/sh
# A built application with a pending update: the program runs from an application folder of its
# own (its information file written by Python's property-list writer, its updater copy a shell script
# that records how it was started, waits for the program to end and says so). Its On Startup sets
# the update folder (after two refused ones) and restarts: the updater is installed in the per-user
# data folder, closed to others, and started when the program ends, with the restart parameters
# file naming the same structure and data file.
. "$(dirname "$0")/runner.sh"

# plist FILE KEY VALUE...: an information file as a property-list writer makes it.
plist() {
  python3 - "$@" <<'EOF'
import plistlib, sys
pairs = sys.argv[2:]
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(dict(zip(pairs[0::2], pairs[1::2])), f)
EOF
}

# $WORK/App: the program (the built one, linked or copied), its information file and its updater
# copy; $WORK/Next: the next version, a whole application.
make_applications() {
  app="$WORK/App"
  updater="$app/Contents/Resources/Updater/Updater.app"
  mkdir -p "$app/Contents/Linux" "$updater/Contents/Linux" "$WORK/Next/Contents/Linux"
  ln "$Q7" "$app/Contents/Linux/Q7" 2>/dev/null || cp "$Q7" "$app/Contents/Linux/Q7"
  plist "$app/Contents/Info.plist" CFBundleName App BuildName App
  plist "$updater/Contents/Info.plist" CFBundleName Updater CFBundleShortVersionString "2.0 (build 7)"
  cat > "$updater/Contents/Linux/updater" <<EOF
#!/bin/sh
for a in "\$@"; do echo "\$a"; done > "$WORK/updater_args"
pwd > "$WORK/updater_folder"
while kill -0 "\$2" 2>/dev/null; do sleep 0.1; done
echo ended > "$WORK/updater_done"
EOF
  chmod 755 "$updater/Contents/Linux/updater"
  plist "$WORK/Next/Contents/Info.plist" CFBundleName App
  printf '#!/bin/sh\n' > "$WORK/Next/Contents/Linux/Q7"
  chmod 755 "$WORK/Next/Contents/Linux/Q7"
}

case_restart_hands_the_update_to_the_updater() {
  make_applications
  # Logs of an earlier update, by their time-stamped names.
  logs="$XDG_DATA_HOME/Q7/Updater/Logs"
  mkdir -p "$logs"
  for name in 2017-02-28_23-00-00_log_1.txt 2017-03-01_10-00-00_log_1.txt 2016-12-31_23-59-59_log_1.txt; do
    echo old > "$logs/$name"
  done
  method catch.txt 'errors:=errors+Value to text(Error)+" "'
  method startup.txt 'errors:=""' \
    "Write text to document(\"$WORK/last_log.txt\";Last update log path)" \
    'Install error method("Catch")' \
    "Set update folder(\"$WORK/App/Contents/Resources\")" \
    "Set update folder(\"$WORK/Missing\")" \
    "Set update folder(\"$WORK/Next\")" \
    'ok:=OK' \
    'Restart application' \
    "Write text to document(\"$WORK/set.txt\";errors+Value to text(ok)+\" \"+Value to text(OK))"
  build Test --no-data --db 1 startup.txt --method Catch catch.txt
  Q7="$WORK/App/Contents/Linux/Q7"
  start --structure "$(structure Test)"
  Q7_SEEN_PID=$Q7_PID
  wait_exit 120
  expect_status 0
  expect_file "$WORK/last_log.txt" "$logs/2017-03-01_10-00-00_log_1.txt"
  expect_file "$WORK/set.txt" "-10612 -10608 1 1"
  wait_file "$WORK/updater_done" 30 || fail "the updater was not started, or did not see the program end"
  installed="$XDG_DATA_HOME/Q7/Updater"
  restart="$XDG_DATA_HOME/Q7/Test_restart.Q7Link"
  # The process id the updater waits for is the program's.
  printf '%s\n' --pid "$Q7_SEEN_PID" --log-dir "$installed/Logs" --restart-params "$restart" "$WORK/App" "$WORK/Next" \
    > "$WORK/expected_args"
  cmp -s "$WORK/expected_args" "$WORK/updater_args" || { fail "the updater's arguments:"; cat "$WORK/updater_args"; }
  expect_file "$WORK/updater_folder" "$installed/Updater.app"
  for path in "$installed" "$installed/Updater.app" "$installed/Updater.app/Contents/Linux/updater"; do
    [ "$(stat -c %a "$path")" = 755 ] || fail "$path has mode $(stat -c %a "$path")"
  done
  [ -e "$logs/2017-03-01_10-00-00_log_1.txt" ] && fail "the old install was not replaced"
  [ -e "$restart" ] || { fail "no restart parameters file"; return; }
  python3 - "$restart" "$(structure Test)" "$WORK/Test.q7base/Test.Q7D" <<'EOF' || fail "the restart parameters file is not as expected"
import sys, urllib.parse, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "database_shortcut", root.tag
def path(key):
    value = root.get(key, "")
    return urllib.parse.unquote(urllib.parse.urlparse(value).path)
assert path("structure_file") == sys.argv[2], (path("structure_file"), sys.argv[2])
assert path("data_file") == sys.argv[3], (path("data_file"), sys.argv[3])
assert root.get("structure_conversion_mode") == "2" and root.get("data_conversion_mode") == "2", root.attrib
assert root.get("create_data_file") in (None, "false", "0"), root.attrib
EOF
}

run_case "$@"
