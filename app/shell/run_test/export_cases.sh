#!/bin/sh
# A database's code written out by one of its own methods: On Startup lists every method path and
# writes each method's code as a text file, as an export of a database's code to text does.
. "$(dirname "$0")/runner.sh"

case_exports_every_method_as_text() {
  method helper.txt 'If (1<2)' '$0:=6*7' 'End if'
  method startup.txt 'Make text array($p; 0)' 'List method paths(31; $p)' 'all:=""' \
    'For ($i; 1; Array element count($p))' \
    'all:=all+$p{$i}+Character from code(10)' \
    'code:=""' 'Get method code($p{$i}; code)' \
    "Write text to document(\"$WORK/method\"+Value to text(\$i)+\".txt\"; code)" \
    'End for' \
    "Write text to document(\"$WORK/paths.txt\"; all)" \
    'Quit application'
  method exit.txt '$0:=1'
  build Code --no-data --method Helper helper.txt --db 1 startup.txt --db 3 exit.txt
  run 60 --structure "$(structure Code)"
  expect_status 0
  [ -e "$WORK/paths.txt" ] || { fail "no paths.txt was written"; return; }
  expected=$(printf 'Helper\n[databaseMethod]/onStartup\n[databaseMethod]/onExit\n')
  [ "$(cat "$WORK/paths.txt")" = "$expected" ] || fail "paths.txt holds '$(cat "$WORK/paths.txt")'"
  # Each file is the method's text: the attributes line, then its lines indented by tabs (the
  # document gets the system's line ends).
  helper=$(printf '  //%%attributes = {"lang":"en"} comment added and reserved by Q7.\nIf (1<2)\n\t$0:=6*7\nEnd if ')
  [ "$(cat "$WORK/method1.txt")" = "$helper" ] || fail "method1.txt holds '$(cat "$WORK/method1.txt")'"
  grep -q 'List method paths(31;\$p)' "$WORK/method2.txt" || fail "method2.txt is not On Startup's code"
  grep -q '\$0:=1' "$WORK/method3.txt" || fail "method3.txt is not On Exit's code"
  [ -e "$WORK/method4.txt" ] && fail "a fourth method was written"
}

run_case "$@"
