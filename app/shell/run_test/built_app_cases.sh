#!/bin/sh
# A built application: the program run from an application folder of its own that carries its
# database ("Contents/Database/Q7.Q7C", the program's name with the compiled-structure extension)
# and its build settings ("Contents/Info.plist", written by Python's property-list writer). It opens
# that database without being told; the last data file it opened is remembered per application
# path; a database kept outside the package is copied to the user's folder and opened there through
# "startup.q7link".
. "$(dirname "$0")/runner.sh"

LOOKUP_KEY="org.q7project.BuildApp.LastDataPathLookup"

# plist FILE KEY VALUE...: an information file as a property-list writer makes it ("true" is a flag).
plist() {
  python3 - "$@" <<'EOF'
import plistlib, sys
pairs = sys.argv[2:]
values = [True if v == 'true' else v for v in pairs[1::2]]
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(dict(zip(pairs[0::2], values)), f)
EOF
}

# make_application NAME: $WORK/App with the program and the database NAME (made by the builder, its
# On Startup writing the data file's path to $WORK/seen.txt) as its built structure.
make_application() {
  method startup.txt "Write text to document(\"$WORK/seen.txt\";Data file path)"
  build "$1" --no-data --db 1 startup.txt
  app="$WORK/App"
  mkdir -p "$app/Contents/Linux" "$app/Contents/Database"
  ln "$Q7" "$app/Contents/Linux/Q7" 2>/dev/null || cp "$Q7" "$app/Contents/Linux/Q7"
  cp -R "$WORK/$1.q7base/." "$app/Contents/Database/"
  mv "$app/Contents/Database/$1.Q7B" "$app/Contents/Database/Q7.Q7C"
  Q7="$app/Contents/Linux/Q7"
}

# open_and_see: runs the application without arguments until On Startup has written seen.txt, then
# interrupts it; the data file it used is in SEEN.
open_and_see() {
  rm -f "$WORK/seen.txt"
  start "$@"
  wait_file "$WORK/seen.txt" 60 || fail "On Startup wrote nothing"
  SEEN=$(cat "$WORK/seen.txt" 2>/dev/null)
  signal INT 30
  expect_status 0
}

# mapping_to FILE: the mapping file naming FILE as this program's last data file.
mapping_to() {
  cat > "$XDG_CONFIG_HOME/Q7/lastDataPath.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<DataPathMapping><DataPathEntry executablePath="$Q7" dataFilePath="$1" lastOpened="2030-01-01T00:00:00Z"/></DataPathMapping>
EOF
}

case_last_data_file_by_application_path() {
  make_application Shop
  plist "$app/Contents/Info.plist" CFBundleName Shop "$LOOKUP_KEY" ByAppPath
  database="$app/Contents/Database"
  open_and_see
  [ "$SEEN" = "$database/Q7.Q7D" ] || fail "the first run used: $SEEN"
  mapping="$XDG_CONFIG_HOME/Q7/lastDataPath.xml"
  [ -e "$mapping" ] || { fail "no mapping of the last data file"; return; }
  python3 - "$mapping" "$Q7" "$database/Q7.Q7D" <<'EOF' || fail "the mapping does not name the data file"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
entries = root.findall('DataPathEntry')
assert root.tag == 'DataPathMapping' and len(entries) == 1, ET.tostring(root)
assert entries[0].get('executablePath') == sys.argv[2] and entries[0].get('dataFilePath') == sys.argv[3], entries[0].attrib
EOF
  # The structure does not record the data file: the mapping does.
  # The data file remembered is the one the next run opens.
  cp "$database/Q7.Q7D" "$WORK/Moved.Q7D"
  mapping_to "$WORK/Moved.Q7D"
  open_and_see
  [ "$SEEN" = "$WORK/Moved.Q7D" ] || fail "the remembered data file was not used: $SEEN"
  # A remembered data file of another database is never opened.
  build Other
  mapping_to "$WORK/Other.q7base/Other.Q7D"
  before=$(sha256sum "$WORK/Other.q7base/Other.Q7D")
  open_and_see
  [ "$SEEN" = "$database/Q7.Q7D" ] || fail "the run after a foreign entry used: $SEEN"
  [ "$(sha256sum "$WORK/Other.q7base/Other.Q7D")" = "$before" ] || fail "the other database's data file changed"
  grep -qF "$database/Q7.Q7D" "$mapping" || fail "the mapping was not set back to the data file used"
}

case_database_outside_the_package() {
  make_application Shop
  plist "$app/Contents/Info.plist" CFBundleName Shop CFBundleShortVersionString 1.0 DatabaseOutsidePackage true
  package=$(fingerprint "$app")
  open_and_see
  outside="$XDG_DATA_HOME/Shop/1.0/Database"
  [ -e "$outside/Q7.Q7C" ] || fail "the database was not copied out of the package"
  [ "$SEEN" = "$outside/Q7.Q7D" ] || fail "the first run used: $SEEN"
  link="$XDG_DATA_HOME/Shop/startup.q7link"
  [ -e "$link" ] || { fail "no start-up link"; return; }
  xmllint --noout "$link" || fail "the start-up link is not well-formed XML"
  grep -qF "Q7.Q7D" "$link" || fail "the start-up link does not name the data file"
  [ "$(fingerprint "$app")" = "$package" ] || fail "the package changed"
  # The next run goes through the link, to the data file it names.
  mv "$outside/Q7.Q7D" "$WORK/Kept.Q7D"
  python3 - "$link" "$WORK/Kept.Q7D" <<'EOF'
import sys
text = open(sys.argv[1]).read()
old = [w for w in text.replace('"', ' ').split() if w.endswith('Q7.Q7D')][0]
new = ('file://' if old.startswith('file://') else '') + sys.argv[2]
open(sys.argv[1], 'w').write(text.replace(old, new))
EOF
  open_and_see
  [ "$SEEN" = "$WORK/Kept.Q7D" ] || fail "the link's data file was not used: $SEEN"
  # A link that does not parse opens nothing and says so.
  printf '<database_shortcut' > "$link"
  run 60
  expect_status 1
  expect_err "cannot be read"
}

case_invalid_lookup_mode_refused() {
  make_application Shop
  plist "$app/Contents/Info.plist" CFBundleName Shop "$LOOKUP_KEY" Elsewhere
  run 60
  expect_status 1
  expect_err "Invalid datafile path storage/lookup mode"
  [ -e "$WORK/seen.txt" ] && fail "the database was opened"
}

run_case "$@"
