#!/bin/sh
# Two copies of the program on loopback: the server opens a database whose On Startup starts its SQL
# server (port and address from the default settings), the client opens another whose On Startup logs
# in to it with an "IP:" name and runs statements and blocks there. The client's results are those of
# the same statements run on a copy of the server's data file.
. "$(dirname "$0")/runner.sh"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# sql_resources PORT: the program's resources with a default settings file that puts the SQL server
# on 127.0.0.1 (2130706433) at PORT; Q7_RESOURCES points at them.
sql_resources() {
  mkdir -p "$WORK/res"
  for entry in "$Q7_RESOURCES"/*; do ln -s "$entry" "$WORK/res/"; done
  cat > "$WORK/res/default.Q7Settings" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<preferences><org.q7project><sql>
  <publication port_number="$1" ip_address="2130706433"/>
</sql></org.q7project></preferences>
XML
  export Q7_RESOURCES="$WORK/res"
}

expect_file() {
  [ -e "$1" ] || { fail "no $(basename "$1") was written"; return; }
  [ "$(cat "$1")" = "$2" ] || fail "$(basename "$1") holds '$(cat "$1")', expected '$2'"
}

# The method lines that give People its trigger: it refuses the name "refused" and marks every other
# new name with the user who saved it.
TRIGGER_LINES='vCode:="If ([People]Name=\"refused\")"+Character from code(13)+"$0:=-15001"+Character from code(13)+"Else"+Character from code(13)
vCode:=vCode+"[People]Name:=[People]Name+\"@\"+Current user name"+Character from code(13)+"End if"
Set method code("[trigger]/People";vCode)'

case_client_runs_sql_on_a_server_program() {
  port=$(free_port)
  sql_resources "$port"
  # Its trigger (TRIGGER_LINES); On SQL Authentication logs the client in as the user it names.
  method server.txt 'Start SQL server' 'vStarted:=OK' \
    'Create new record([People])' '[People]Name:="Ann"' 'Save current record([People])' \
    'Create new record([People])' '[People]Name:="Bea"' 'Save current record([People])' "$TRIGGER_LINES" \
    "Write text to document(\"$WORK/started.txt\";\"started \"+Value to text(vStarted)+\" \"+Value to text(OK))"
  method auth.txt 'Change current user($1;$2)' '$0:=(OK=1)' \
    "If (\$0)" "Write text to document(\"$WORK/auth.txt\";\$1+\" from \"+\$3)" 'End if'
  build Server --db 1 server.txt --db 12 auth.txt --user Designer 'D3signer' --user Ann 'ann-pw' --triggers --sql-private
  printf '<database_shortcut structure_file="Server.q7base/Server.Q7B" user_name="Designer" password="D3signer"/>\n' \
    > "$WORK/Server.Q7Link"
  start --structure "$WORK/Server.Q7Link"
  wait_file "$WORK/started.txt" 60 || fail "the server's On Startup did not run"
  expect_file "$WORK/started.txt" "started 1 1"
  SERVER_PID=$Q7_PID

  # TLS on the SQL port; a plain client that sends bytes is disconnected.
  echo | timeout 20 openssl s_client -connect "127.0.0.1:$port" > "$WORK/s_client" 2>&1
  grep -q 'BEGIN CERTIFICATE' "$WORK/s_client" || fail "openssl s_client saw no certificate: $(cat "$WORK/s_client")"
  python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"SELECT * FROM People;\r\n" * 20)
try:
    while s.recv(4096):
        pass
except ConnectionResetError:
    pass
' "$port" || fail "a plain TCP client was not disconnected"

  # Errors are counted by the error method, so that the method goes on past them. A local block that
  # fails in its loop raises one error, as a remote one must.
  method catch.txt 'vCaught:=vCaught+1'
  method client.txt 'vCaught:=0' 'Install error method("Catch")' \
    'Open SQL block' "INSERT INTO People (Name) VALUES ('here');" "INSERT INTO Nowhere (Name) VALUES ('x')" \
    'Close SQL block' 'vLocal:=vCaught' \
    "Open SQL connection(\"IP:127.0.0.1:$port\";\"Designer\";\"wrong\";*)" 'vWrong:=OK' 'vAfterLogin:=vCaught' \
    "Open SQL connection(\"IP:127.0.0.1:$port\";\"Designer\";\"D3signer\";*)" 'vRight:=OK' \
    'vNew:="Cy"' 'vFrom:="B"' 'Make text array(aNames;0)' 'vCount:=0' \
    'Open SQL block' \
    'INSERT INTO People (Name) VALUES (:vNew);' \
    'SELECT Name FROM People WHERE Name >= :vFrom ORDER BY Name INTO :aNames;' \
    'SELECT COUNT(*) FROM People INTO :vCount' \
    'Close SQL block' 'vBlock:=OK' \
    'Open SQL block' \
    "INSERT INTO People (Name) VALUES ('Dee');" \
    "INSERT INTO Nowhere (Name) VALUES ('x');" \
    "INSERT INTO People (Name) VALUES ('never')" \
    'Close SQL block' 'vFailed:=OK' 'vAfterBlock:=vCaught' \
    'Open SQL block' "INSERT INTO People (Name) VALUES ('refused')" 'Close SQL block' 'vRefused:=OK' \
    'Close SQL connection' \
    "Open SQL connection(\"IP:127.0.0.1:$port\";\"Ann\";\"ann-pw\";*)" 'vAnn:=OK' 'vAnnCount:=-1' \
    'Open SQL block' 'SELECT COUNT(*) FROM People INTO :vAnnCount' 'Close SQL block' 'vAnnRead:=OK' \
    'Close SQL connection' \
    'vOut:=Value to text(vWrong)+" "+Value to text(vRight)+" "+Value to text(vBlock)+" "+Value to text(vFailed)+" "+Value to text(vRefused)+" "' \
    'For($i;1;Array element count(aNames))' 'vOut:=vOut+aNames{$i}+","' 'End for' \
    'vOut:=vOut+" "+Value to text(vCount)+" "+Value to text(vLocal)+"/"+Value to text(vAfterLogin)+"/"+Value to text(vAfterBlock)+"/"+Value to text(vCaught)' \
    'vOut:=vOut+" Ann:"+Value to text(vAnn)+Value to text(vAnnRead)+Value to text(vAnnCount)' \
    "Write text to document(\"$WORK/client.txt\";vOut)" 'Quit application'
  build Client --db 1 client.txt --method Catch catch.txt
  Q7_PID=""
  run 120 --structure "$(structure Client)"
  expect_status 0
  # One error each: the failing local block, the wrong password, the failing remote block, the insert
  # the server's trigger refused, Ann's read of a table she has no right to (her login is accepted,
  # the server refuses the statement); nothing else. The trigger ran on the server as the
  # connection's user.
  expect_file "$WORK/client.txt" "0 1 1 0 0 Bea,Cy@Designer, 3 1/2/3/5 Ann:10-1"
  expect_file "$WORK/auth.txt" "Ann from 127.0.0.1"

  Q7_PID=$SERVER_PID
  signal TERM 60
  expect_status 0
  # The same statement on a copy of the server's file.
  cp "$WORK/Server.q7base/Server.Q7D" "$WORK/copy.Q7D"
  local_names=$(sqlite3 "$WORK/copy.Q7D" "SELECT group_concat(Name, ',') FROM (SELECT Name FROM v_People WHERE Name >= 'B' AND Name NOT LIKE 'Dee%' AND Name NOT LIKE 'refused%' ORDER BY Name)")
  [ "$local_names," = "Bea,Cy@Designer," ] || fail "the server's file holds: $local_names"
  [ "$(sqlite3 "$WORK/copy.Q7D" "SELECT group_concat(Name) FROM v_People WHERE Name LIKE 'Dee%' OR Name LIKE 'never%' OR Name LIKE 'refused%'")" = "Dee@Designer" ] ||
    fail "the failing block did not stop at its failing statement, or the trigger did not refuse"
}

# One program logs in to its own SQL server by password: the connection's process runs the block, with
# the trigger, while the process that logged in waits for the answer. It quits with the connection
# open: the service's stop waits for the connection's last step in its process.
case_program_logs_in_to_its_own_sql_server() {
  port=$(free_port)
  sql_resources "$port"
  method self.txt 'Start SQL server' 'vStarted:=OK' \
    'Create new record([People])' '[People]Name:="Ann"' 'Save current record([People])' "$TRIGGER_LINES" \
    "Open SQL connection(\"IP:127.0.0.1:$port\";\"Designer\";\"D3signer\";*)" 'vLogin:=OK' \
    'vCount:=0' 'Make text array(aNames;0)' \
    'Open SQL block' "INSERT INTO People (Name) VALUES ('Bo');" 'SELECT Name FROM People ORDER BY Name INTO :aNames;' \
    'SELECT COUNT(*) FROM People INTO :vCount' 'Close SQL block' 'vBlock:=OK' \
    'vOut:=Value to text(vStarted)+" "+Value to text(vLogin)+" "+Value to text(vBlock)+" "+Value to text(vCount)+" "' \
    'For($i;1;Array element count(aNames))' 'vOut:=vOut+aNames{$i}+","' 'End for' \
    "Write text to document(\"$WORK/self.txt\";vOut)" 'Quit application'
  build Self --db 1 self.txt --user Designer 'D3signer' --triggers
  printf '<database_shortcut structure_file="Self.q7base/Self.Q7B" user_name="Designer" password="D3signer"/>\n' \
    > "$WORK/Self.Q7Link"
  run 120 --structure "$WORK/Self.Q7Link"
  expect_status 0
  expect_file "$WORK/self.txt" "1 1 1 2 Ann,Bo@Designer,"
}

run_case "$@"
