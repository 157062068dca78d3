#!/bin/sh
# The program given a database it cannot use says which and why on standard error, ends with status 1
# and leaves the file as it was.
program="$1"
folder=$(mktemp -d) || exit 2
trap 'rm -rf "$folder"' EXIT
printf 'hello\n' > "$folder/text.Q7B"
{ printf 'SQLite format 3\000'; head -c 4000 /dev/urandom; } > "$folder/damaged.Q7B"
failed=0
for name in missing.Q7B text.Q7B damaged.Q7B; do
  before=$(cat "$folder/$name" 2>/dev/null | md5sum)
  "$program" --structure "$folder/$name" > "$folder/out" 2> "$folder/err"
  status=$?
  after=$(cat "$folder/$name" 2>/dev/null | md5sum)
  if [ "$status" -ne 1 ]; then echo "$name: status $status"; failed=1; fi
  if ! grep -q "cannot open the database $folder/$name: ." "$folder/err"; then
    echo "$name: no reason given:"; cat "$folder/err"; failed=1
  fi
  if [ "$before" != "$after" ]; then echo "$name: the file changed"; failed=1; fi
  [ -e "$folder/missing.Q7B" ] && { echo "missing.Q7B: created"; failed=1; }
  cat "$folder/err"
done
exit $failed
