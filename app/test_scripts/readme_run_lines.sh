#!/bin/sh
# Every "scripts/run" line of the README names files that exist: the script itself and each argument
# that is neither an option ("--version", "[--data ...]") nor a placeholder in capitals ("PATH").
root="$1"
failed=0
lines=$(grep -E '^ *scripts/run( |$)' "$root/README.md")
[ -n "$lines" ] || { echo "FAIL: the README has no scripts/run line"; exit 1; }
echo "$lines" | while read -r line; do
  set -- $line
  for word in "$@"; do
    case "$word" in
      -*|\[*|*\]) continue ;;
    esac
    if echo "$word" | grep -qE '^[A-Z_]+$'; then continue; fi
    [ -e "$root/$word" ] || { echo "FAIL: '$line' names $word, which does not exist"; exit 1; }
  done
done || failed=1
exit $failed
