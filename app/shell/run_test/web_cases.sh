#!/bin/sh
# The web server of a database opened by the program: started at opening when the settings say so,
# serving its web folder on loopback, refused a port below 1024 without the right to bind it, and
# serving on a socket the service manager bound and handed over. Every case ends with SIGTERM, after
# which nothing listens and On Exit has run.
. "$(dirname "$0")/runner.sh"

# free_port: a loopback port nothing listens on.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# web_resources PORT [ADDRESS [CONFIGURATION [OPTIONS [PREFERENCES]]]]: the program's resources with a
# default settings file that starts the web server at opening on the port (CONFIGURATION: further
# attributes of the configuration element, allow_ssl="false" by default; OPTIONS: elements of its
# options; PREFERENCES: further elements of the standalone server's web preferences); Q7_RESOURCES
# points at them.
web_resources() {
  mkdir -p "$WORK/res"
  for entry in "$Q7_RESOURCES"/*; do ln -s "$entry" "$WORK/res/"; done
  configuration="${3:-}"
  [ -n "$configuration" ] || configuration='allow_ssl="false"'
  cat > "$WORK/res/default.Q7Settings" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<preferences><org.q7project><web><standalone_server>
  <configuration port_number="$1" publish_at_startup="true" listening_address="${2:-127.0.0.1}" $configuration/>
  <options>${4:-}</options>
  ${5:-}
</standalone_server></web></org.q7project></preferences>
XML
  export Q7_RESOURCES="$WORK/res"
}

# status PATH [CURL ARGUMENTS]: the status curl gets on the plain port $port; the body goes to
# $WORK/body.
status() {
  path="$1"
  shift
  curl -s -o "$WORK/body" -w '%{http_code}' --max-time 30 "$@" "http://127.0.0.1:$port$path"
}

# raw_statuses: Python's http.client sends each "METHOD PATH" line of its input as it stands, on the
# plain port $port, and prints the statuses, one a line.
raw_statuses() {
  python3 -c '
import http.client, sys
for line in sys.stdin.read().splitlines():
    method, path = line.split(" ", 1)
    connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
    connection.putrequest(method, path, skip_accept_encoding=True)
    connection.endheaders()
    print(connection.getresponse().status)
    connection.close()
' "$port"
}

web_database() {
  method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  build Web --no-data --db 1 startup.txt --db 3 exit.txt
}

# answers PORT PATH: the body curl gets.
answers() { curl -s --max-time 30 "http://127.0.0.1:$1$2"; }

# closed PORT: true when a connection to the port is refused.
closed() { ! curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$1/"; }

stopped_by_term() {
  signal TERM 60
  expect_status 0
  [ -e "$WORK/exit.txt" ] || fail "On Exit did not run"
  closed "$1" || fail "port $1 still answers after the quit"
}

# start_with_tls_as_designer: gives the built "Web" database a throwaway certificate for 127.0.0.1 and
# starts the program on it through a shortcut that logs in as the designer; waits for On Startup.
start_with_tls_as_designer() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$WORK/Web.q7base/key.pem" -out "$WORK/Web.q7base/cert.pem" > /dev/null 2>&1 || fail "no certificate"
  chmod 600 "$WORK/Web.q7base/key.pem"
  printf '<database_shortcut structure_file="Web.q7base/Web.Q7B" user_name="Designer" password="D3signer"/>\n' \
    > "$WORK/Web.Q7Link"
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$WORK/Web.Q7Link"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
}

case_serves_at_opening() {
  port=$(free_port)
  web_resources "$port"
  web_database
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure Web)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  # The web folder "WebFolder" beside the structure was made with the default index page.
  body=$(answers "$port" /)
  case "$body" in *"The web server runs"*) ;; *) fail "the index page was not served: '$body'" ;; esac
  [ -f "$WORK/Web.q7base/WebFolder/index.html" ] || fail "no index page was put in the new web folder"
  # A page of the folder, and the server's signature.
  echo "hello" > "$WORK/Web.q7base/WebFolder/hello.txt"
  [ "$(answers "$port" /hello.txt)" = "hello" ] || fail "hello.txt was not served"
  curl -s -D - -o /dev/null "http://127.0.0.1:$port/hello.txt" | grep -q '^Server: Q7/' || fail "no Server: Q7/ header"
  stopped_by_term "$port"
}

case_low_port_refused_without_the_right() {
  web_resources 80
  web_database
  unset DBUS_SESSION_BUS_ADDRESS
  # Without CAP_NET_BIND_SERVICE (root included), with the kernel's usual port floor.
  [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" -gt 80 ] || { echo "port floor too low: skipped"; return; }
  start_dropped() { setpriv --inh-caps=-net_bind_service --bounding-set=-net_bind_service "$Q7" "$@" > "$OUT" 2> "$ERR" & Q7_PID=$!; }
  start_dropped --structure "$(structure Web)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  expect_err "The web server could not be started"
  expect_err "CAP_NET_BIND_SERVICE"
  expect_err "Web.Q7B)"
  signal TERM 60
  expect_status 0
}

case_serves_on_a_handed_over_socket() {
  command -v systemd-socket-activate > /dev/null || { echo "systemd-socket-activate missing: skipped"; return; }
  port=$(free_port)
  web_resources "$port"
  web_database
  unset DBUS_SESSION_BUS_ADDRESS
  # The service manager binds the port and starts the program at the first connection, handing the
  # listening socket over; the program, without the right to bind low ports, serves on it.
  # (The activator gives the program only the environment it is told to.)
  systemd-socket-activate -l "127.0.0.1:$port" -E Q7_RESOURCES -E XDG_CONFIG_HOME -E XDG_CACHE_HOME \
    -E XDG_DATA_HOME setpriv --inh-caps=-net_bind_service \
    --bounding-set=-net_bind_service "$Q7" --structure "$(structure Web)" > "$OUT" 2> "$ERR" &
  Q7_PID=$!
  # The activator may take a while to bind the port on a loaded machine: refused connections are
  # tried again.
  body=$(curl -s --retry 30 --retry-delay 1 --retry-connrefused --max-time 60 "http://127.0.0.1:$port/")
  case "$body" in *"The web server runs"*) ;; *) fail "nothing was served on the handed-over socket: '$body'" ;; esac
  wait_file "$WORK/started.txt" 30 || fail "On Startup did not run"
  signal TERM 60
  expect_status 0
  [ -e "$WORK/exit.txt" ] || fail "On Exit did not run"
}

case_action_runs_in_the_session_process() {
  port=$(free_port)
  web_resources "$port"
  method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  method hello.txt "Declare longint(vCount)
vCount:=vCount+1
Write text to document(\"$WORK/hello.txt\";\$1+\" \"+Value to text(vCount))"
  method hidden.txt "Write text to document(\"$WORK/hidden.txt\";\"ran\")"
  build Web --no-data --db 1 startup.txt --db 3 exit.txt --web-method Hello hello.txt --method Hidden hidden.txt
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure Web)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  # A cooperative web process runs the method; the session cookie brings the browser back to it.
  status=$(curl -s -o /dev/null -w '%{http_code}' -c "$WORK/jar" --max-time 30 "http://127.0.0.1:$port/q7action/Hello/a?b=1")
  [ "$status" = 200 ] || fail "the action answered $status"
  [ "$(cat "$WORK/hello.txt")" = "/a?b=1 1" ] || fail "first call: '$(cat "$WORK/hello.txt")'"
  curl -s -o /dev/null -b "$WORK/jar" --max-time 30 "http://127.0.0.1:$port/q7action/Hello"
  [ "$(cat "$WORK/hello.txt")" = " 2" ] || fail "the session's process was not found again: '$(cat "$WORK/hello.txt")'"
  # A method not offered to the web does not run.
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "http://127.0.0.1:$port/q7action/Hidden")
  [ "$status" = 404 ] || fail "a method without the web attribute answered $status"
  [ ! -e "$WORK/hidden.txt" ] || fail "a method without the web attribute ran"
  stopped_by_term "$port"
}

case_tag_page_runs_actions() {
  port=$(free_port)
  web_resources "$port"
  method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  method greet.txt "\$0:=\"<b>\"+\$1"
  method payload.txt "\$0:=\"<!--#Q7CODE Hidden-->\""
  method hidden.txt "Write text to document(\"$WORK/hidden.txt\";\"ran\")"
  build Web --no-data --db 1 startup.txt --db 3 exit.txt --web-method Greet greet.txt --web-method Payload payload.txt \
    --method Hidden hidden.txt
  mkdir -p "$WORK/Web.q7base/WebFolder"
  printf '%s' '<p><!--#Q7EVAL 6*7--></p><!--Q7ACTION/Greet/x?y=1-->|<!--Q7ACTION/Payload-->|<!--Q7ACTION/Hidden-->' \
    > "$WORK/Web.q7base/WebFolder/page.shtm"
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure Web)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  body=$(answers "$port" /page.shtm)
  case "$body" in "<p>42</p>&lt;b&gt;/x?y&#61;1|&lt;!--#Q7CODE Hidden--&gt;|&lt;!--Q7ACTION/Hidden--&gt; : The method is not known.") ;;
    *) fail "the page rendered as '$body'" ;; esac
  [ ! -e "$WORK/hidden.txt" ] || fail "a method named by data or without the web attribute ran"
  stopped_by_term "$port"
}

case_reserved_urls_and_bad_input() {
  port=$(free_port)
  web_resources "$port"
  method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  method hello.txt "Write text to document(\"$WORK/hello.txt\";\$1)"
  method hidden.txt "Write text to document(\"$WORK/hidden.txt\";\"ran\")"
  method broken.txt "t:=\"a\"" "r:=t-1"
  method connection.txt "Write text to document(\"$WORK/connection.txt\";\$1)"
  build Web --no-data --db 1 startup.txt --db 3 exit.txt --db 6 connection.txt --web-method hello hello.txt \
    --method Hidden hidden.txt --web-method Broken broken.txt
  mkdir -p "$WORK/Web.q7base/WebFolder"
  printf '%s' '<p><!--#Q7EVAL 6*7--></p>' > "$WORK/Web.q7base/WebFolder/page.shtm"
  echo plain > "$WORK/Web.q7base/WebFolder/plain.txt"
  printf '%s' '<!--#Q7CODE vSecret:=1-->before<!--Q7ACTION/Broken-->after' > "$WORK/Web.q7base/WebFolder/broken.shtml"
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure Web)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  # The published method runs with the rest of the path and the query.
  [ "$(status '/q7action/hello/x?y=1')" = 200 ] || fail "the action did not answer 200"
  [ "$(cat "$WORK/hello.txt" 2>/dev/null)" = "/x?y=1" ] || fail "hello got '$(cat "$WORK/hello.txt" 2>/dev/null)'"
  [ "$(status /q7action/Broken)" = 500 ] || fail "a method error did not answer 500"
  # The server's own pages do not exist while no authentication guards them.
  for page in /q7blank /q7webtest /q7stats /q7htmlstats /q7cacheclear /q7sqlauth/x; do
    [ "$(status $page)" = 404 ] || fail "$page answered without authentication"
  done
  # Semi-dynamic pages are rendered; a failing one answers 500 without its source.
  [ "$(status /page.shtm)" = 200 ] && [ "$(cat "$WORK/body")" = "<p>42</p>" ] || fail "page.shtm: '$(cat "$WORK/body")'"
  [ "$(status /broken.shtml)" = 500 ] || fail "a failing page did not answer 500"
  if grep -q "Q7CODE\|vSecret\|before" "$WORK/body"; then fail "the failing page's source was sent: $(cat "$WORK/body")"; fi
  # Unknown URLs reach On Web Connection, which answered nothing here: 404.
  [ "$(status /nowhere/page)" = 404 ] || fail "an unknown URL did not answer 404"
  [ "$(cat "$WORK/connection.txt" 2>/dev/null)" = "/nowhere/page" ] ||
    fail "On Web Connection got '$(cat "$WORK/connection.txt" 2>/dev/null)'"
  long=$(printf 'a%.0s' $(seq 300))
  answers=$(printf '%s\n' "GET /q7action/" "GET /q7action/hello@x" "GET /q7action/hel%2Flo/x" "GET /q7action/hel%00lo" \
    "GET /q7action/$long" "GET /q7action/Hidden" "GET /nothing?x.shtm" "GET /q7cgi/x?y=1" "DELETE /plain.txt" | raw_statuses)
  # (The server refuses an encoded NUL in a path before anything reads it: 400.)
  [ "$(echo $answers)" = "404 404 404 400 404 404 404 200 200" ] || fail "raw requests answered: $(echo $answers)"
  [ ! -e "$WORK/hidden.txt" ] || fail "a method without the web attribute ran"
  [ "$(cat "$WORK/connection.txt" 2>/dev/null)" = "/plain.txt" ] || fail "the 405 did not reach On Web Connection"
  stopped_by_term "$port"
}

# The Digest road: the program keeps no password Digest could be checked with, so On Web
# Authentication checks the credentials; empty user names, wrong passwords and replayed nonce counts
# are refused, and the method behind them does not run.
case_digest_through_on_web_authentication() {
  port=$(free_port)
  web_resources "$port" 127.0.0.1 'allow_ssl="false"' '<web_passwords kind="2"/>'
  method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  method hello.txt "Write text to document(\"$WORK/hello.txt\";\$1)"
  method auth.txt "\$0:=Web check digest password(\$5;\"s3cret\")"
  build Web --no-data --db 1 startup.txt --db 3 exit.txt --db 8 auth.txt --web-method hello hello.txt
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure Web)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  [ "$(status /q7action/hello/a --digest -u bob:s3cret)" = 200 ] || fail "the right password was refused"
  [ "$(cat "$WORK/hello.txt" 2>/dev/null)" = "/a" ] || fail "hello did not run"
  [ "$(status /q7action/hello/b --digest -u bob:wrong)" = 401 ] || fail "a wrong password was not refused"
  [ "$(cat "$WORK/hello.txt")" = "/a" ] || fail "the method ran after a refusal"
  # The server's own pages exist now, behind the same check.
  [ "$(status /q7blank)" = 401 ] || fail "/q7blank answered without credentials"
  [ "$(status /q7blank --digest -u bob:s3cret)" = 200 ] || fail "/q7blank refused the right password"
  [ "$(cat "$WORK/body")" = "<html><head><title></title></head><body></body></html>" ] || fail "blank page: $(cat "$WORK/body")"
  # By hand: an empty user name, then the same nonce count twice.
  answers=$(python3 -c '
import hashlib, http.client, re, sys
port = int(sys.argv[1])
def ask(path, authorization=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", path, headers={"Authorization": authorization} if authorization else {})
    answer = connection.getresponse()
    answer.read()
    connection.close()
    return answer
challenge = ask("/q7action/hello/c").getheader("WWW-Authenticate")
realm = re.search("realm=\"([^\"]*)\"", challenge).group(1)
nonce = re.search("nonce=\"([^\"]*)\"", challenge).group(1)
def credentials(user, nc, path):
    h = lambda text: hashlib.md5(text.encode()).hexdigest()
    response = h(h(user + ":" + realm + ":s3cret") + ":" + nonce + ":" + nc + ":c0ffee:auth:" + h("GET:" + path))
    return ("Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", algorithm=MD5, qop=auth, nc=%s, "
            "cnonce=\"c0ffee\", response=\"%s\"" % (user, realm, nonce, path, nc, response))
print(ask("/q7action/hello/d", credentials("", "00000001", "/q7action/hello/d")).status)
print(ask("/q7action/hello/e", credentials("bob", "00000001", "/q7action/hello/e")).status)
print(ask("/q7action/hello/e", credentials("bob", "00000001", "/q7action/hello/e")).status)
print(ask("/q7action/hello/f", credentials("bob", "00000002", "/q7action/hello/f")).status)
' "$port")
  [ "$(echo $answers)" = "401 200 401 200" ] || fail "by hand: $(echo $answers)"
  [ "$(cat "$WORK/hello.txt")" = "/f" ] || fail "hello last got '$(cat "$WORK/hello.txt")'"
  stopped_by_term "$port"
}

# Basic with the database's passwords: over TLS only, never offered over plain HTTP.
case_basic_only_over_tls() {
  port=$(free_port)
  secure=$(free_port)
  web_resources "$port" 127.0.0.1 "allow_ssl=\"true\" https_port_number=\"$secure\"" \
    '<web_passwords kind="1" with_q7_passwords="true"/>'
  method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  method secure.txt "Web send text(Value to text(Web connection is secure);\"text/plain\")"
  build Web --no-data --db 1 startup.txt --db 3 exit.txt --user Designer 'D3signer' --user Ann 'ann-pw' \
    --web-method Secure secure.txt
  start_with_tls_as_designer
  tls() {
    curl -s -o "$WORK/body" -D "$WORK/headers" -w '%{http_code}' --max-time 30 --cacert "$WORK/Web.q7base/cert.pem" \
      "$@" "https://127.0.0.1:$secure/q7stats"
  }
  [ "$(tls --basic -u Ann:ann-pw)" = 200 ] || fail "the right password was refused over TLS"
  grep -q '<' "$WORK/body" || fail "no statistics: $(cat "$WORK/body")"
  [ "$(tls --basic -u Ann:wrong)" = 401 ] || fail "a wrong password was not refused"
  [ "$(tls --basic -u Nobody:x)" = 401 ] || fail "an unknown user was not refused"
  [ "$(tls)" = 401 ] || fail "a request without credentials was not refused"
  grep -qi '^WWW-Authenticate: Basic realm="Web' "$WORK/headers" || fail "no Basic challenge over TLS"
  # A method sees the request came over TLS.
  curl -s -o "$WORK/body" --max-time 30 --cacert "$WORK/Web.q7base/cert.pem" -u Ann:ann-pw \
    "https://127.0.0.1:$secure/q7action/Secure"
  [ "$(cat "$WORK/body")" = True ] || fail "Web connection is secure answered '$(cat "$WORK/body")' over TLS"
  # Over plain HTTP: credentials refused, and Basic never offered.
  [ "$(status /q7stats --basic -u Ann:ann-pw)" = 403 ] || fail "Basic over plain HTTP was not refused"
  [ "$(status /q7stats -D "$WORK/headers")" = 403 ] || fail "a plain request was not refused"
  grep -qi '^WWW-Authenticate' "$WORK/headers" && fail "Basic was offered over plain HTTP"
  stopped_by_term "$port"
}

# The published methods of every argument kind and of arrays, written into the run folder.
write_kinds_and_squares_methods() {
  cat > "$WORK/run/kinds.txt" <<'EOF'
Declare text($1)
Declare real($2)
Declare date($3)
Declare boolean($4)
Declare time($5)
Declare BLOB($6)
Declare longint($7)
Web service declare argument(vText;33;2;"text")
Web service declare argument(vReal;1;2;"real")
Web service declare argument(vDate;4;2;"date")
Web service declare argument(vBool;6;2;"flag")
Web service declare argument(vTime;11;2;"time")
Web service declare argument(vBlob;30;2;"blob")
Web service declare argument(vLong;9;2;"long")
vText:=$1+"!"
vReal:=$2*2
vDate:=$3+1
vBool:=($4=False)
vTime:=$5
vBlob:=$6
vLong:=$7+1
EOF
  cat > "$WORK/run/squares.txt" <<'EOF'
Declare longint($1)
Web service declare argument(vSquares;16;2;"squares")
Web service declare argument(vNames;34;2;"names")
Make longint array(vSquares;$1)
Make text array(vNames;$1)
For ($i;1;$1)
vSquares{$i}:=$i*$i
vNames{$i}:="n"+Value to text($i)
End for
EOF
}

# sql_sync_over_tls: replication clients over TLS. "/q7sqlauth/" checks the user of the SQLQ7 headers
# and gives a salt and a ticket; "/q7sync/" lists the synchronised tables, the changes of one since a
# stamp (two records On Startup saved) and integrates a client's change set, which the sqlite3 tool
# then reads in the data file. Plain HTTP is refused, and so are bad URLs and forged tickets.
case_sql_sync_over_tls() {
  port=$(free_port)
  secure=$(free_port)
  web_resources "$port" 127.0.0.1 "allow_ssl=\"true\" https_port_number=\"$secure\"" \
    '<web_passwords kind="1" with_q7_passwords="true"/><filters allow_q7sync_urls="true"/>'
  method startup.txt 'Create new record([Items])' '[Items]Code:=1' '[Items]Label:="one"' 'Save current record([Items])' \
    'Create new record([Items])' '[Items]Code:=2' '[Items]Label:="two"' 'Save current record([Items])' \
    "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  build Web --replicated --db 1 startup.txt --db 3 exit.txt --user Designer 'D3signer' --user Ann 'ann-pw'
  start_with_tls_as_designer
  # tls PATH [CURL ARGUMENTS]: the status over TLS as the designer; the body goes to $WORK/body.
  tls() {
    path="$1"
    shift
    curl -g -s -o "$WORK/body" -w '%{http_code}' --max-time 30 --cacert "$WORK/Web.q7base/cert.pem" \
      --basic -u Designer:D3signer "$@" "https://127.0.0.1:$secure$path"
  }
  [ "$(tls /q7sqlauth/ -H 'SQLQ7-UserName: Ann' -H 'SQLQ7-UserPassword: ann-pw')" = 200 ] || fail "authentication: $(cat "$WORK/body")"
  head -1 "$WORK/body" | grep -q '^OK - Authentication successful.' || fail "not accepted: $(cat "$WORK/body")"
  salt=$(sed -n 's/^SQLQ7-Salt:\([0-9]*\)\r$/\1/p' "$WORK/body")
  ticket=$(sed -n 's/^SQLQ7-SessionTicket:\([0-9]*\)\r$/\1/p' "$WORK/body")
  [ ${#ticket} -ge 16 ] && [ ${#ticket} -le 48 ] && [ ${#salt} -ge 16 ] || fail "tokens: $(cat "$WORK/body")"
  [ "$salt" != "$ticket" ] || fail "the salt is the ticket"
  tls /q7sqlauth/ -H 'SQLQ7-UserName: Ann' -H 'SQLQ7-UserPassword: ann-pw' > /dev/null
  second=$(sed -n 's/^SQLQ7-SessionTicket:\([0-9]*\)\r$/\1/p' "$WORK/body")
  [ -n "$second" ] && [ "$second" != "$ticket" ] || fail "two logins got one ticket"
  [ "$(tls /q7sqlauth/ -H 'SQLQ7-UserName: Ann' -H 'SQLQ7-UserPassword: wrong')" = 200 ] || fail "refusal status"
  [ "$(cat "$WORK/body")" = "$(printf 'ERROR - Failed to authenticate.\r')" ] || fail "not refused: $(cat "$WORK/body")"
  [ "$(tls /q7sqlauth/)" = 500 ] || fail "a request without user name was answered"

  [ "$(tls '/q7sync/$catalog')" = 200 ] || fail "catalog: $(cat "$WORK/body")"
  [ "$(cat "$WORK/body")" = "$(printf 'Items\r\n3\r')" ] || fail "catalog body: $(cat "$WORK/body")"
  [ "$(tls '/q7sync/Items/Code,Label?$stamp=2&$format=json')" = 200 ] || fail "changes: $(cat "$WORK/body")"
  grep -q '"values":\[2,"two"\]' "$WORK/body" || fail "changes body: $(cat "$WORK/body")"
  grep -q '"one"' "$WORK/body" && fail "a change before the stamp was listed"
  table=$(sed -n 's/.*"table":"\([0-9A-Fa-f]*\)".*/\1/p' "$WORK/body")
  printf '{"version":1,"table":"%s","fields":[1,2],"rows":[{"action":1,"values":[3,"three"]}]}' "$table" > "$WORK/set"
  [ "$(tls '/q7sync/Items/Code,Label?$format=json' --data-binary @"$WORK/set")" = 200 ] || fail "integration: $(cat "$WORK/body")"
  [ "$(cat "$WORK/body")" = 4 ] || fail "the new stamp: $(cat "$WORK/body")"
  # Truncated, of unknown fields, forged: 409 and nothing integrated.
  head -c 40 "$WORK/set" > "$WORK/cut"
  [ "$(tls '/q7sync/Items/Code,Label?$format=json' --data-binary @"$WORK/cut")" = 409 ] || fail "a truncated set"
  [ "$(cat "$WORK/body")" = "Failed to integrate table." ] || fail "truncated: $(cat "$WORK/body")"
  [ "$(tls '/q7sync/Items/Code,Nothing')" = 409 ] || fail "an unknown field"
  [ "$(cat "$WORK/body")" = "Field does not exist." ] || fail "unknown field: $(cat "$WORK/body")"
  [ "$(tls '/q7sync/People/Name')" = 409 ] || fail "a table that is not synchronised"
  [ "$(tls '/q7sync/Nowhere/Name')" = 409 ] || fail "an unknown table"
  [ "$(tls '/q7sync/$catalogue')" = 409 ] || fail "a malformed catalog URL"
  [ "$(tls '/q7sync/Items/Code?$stamp=1&[x' --max-time 5)" = 409 ] || fail "the [ query did not end at once"
  # A ticket acts for its user: Ann has no right to the table, the designer has every right.
  [ "$(tls '/q7sync/Items/Code,Label' -H "SQLQ7-SessionTicket: $ticket")" = 409 ] || fail "Ann's ticket was let in"
  tls /q7sqlauth/ -H 'SQLQ7-UserName: Designer' -H 'SQLQ7-UserPassword: D3signer' > /dev/null
  designer=$(sed -n 's/^SQLQ7-SessionTicket:\([0-9]*\)\r$/\1/p' "$WORK/body")
  [ "$(tls '/q7sync/Items/Code,Label' -H "SQLQ7-SessionTicket: $designer")" = 200 ] || fail "the designer's ticket was refused"
  [ "$(tls '/q7sync/Items/Code,Label' -H 'SQLQ7-SessionTicket: 1234567890123456')" = 409 ] || fail "a forged ticket"
  [ "$(cat "$WORK/body")" = "Access denied." ] || fail "forged ticket: $(cat "$WORK/body")"
  # Plain HTTP never reaches either.
  [ "$(status /q7sqlauth/ --basic -u Designer:D3signer -H 'SQLQ7-UserName: Ann')" = 403 ] || fail "plain authentication"
  [ "$(status '/q7sync/$catalog' --basic -u Designer:D3signer)" = 403 ] || fail "plain synchronisation"
  stopped_by_term "$port"
  [ "$(sqlite3 "$WORK/Web.q7base/Web.Q7D" 'SELECT Code, Label FROM v_Items ORDER BY Code')" = "$(printf '1|one\n2|two\n3|three')" ] ||
    fail "the data file: $(sqlite3 "$WORK/Web.q7base/Web.Q7D" 'SELECT Code, Label FROM v_Items')"
}

# soap_database: a database whose methods are published as web services, each kind of argument and
# result among them; On Startup says when it runs.
soap_database() {
  method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  cat > "$WORK/run/add.txt" <<'EOF'
Declare longint($1;$2)
Declare longint($0)
$0:=$1+$2
EOF
  write_kinds_and_squares_methods
  cat > "$WORK/run/sum.txt" <<'EOF'
Web service declare argument(vNumbers;16;1;"numbers")
Declare longint($0)
$0:=0
For ($i;1;Array element count(vNumbers))
$0:=$0+vNumbers{$i}
End for
EOF
  cat > "$WORK/run/echo.txt" <<'EOF'
Declare text($1)
Declare text($0)
$0:="["+$1+"]"
EOF
  cat > "$WORK/run/xmlout.txt" <<'EOF'
Web service declare argument($0;36;2;"doc")
$0:="<?xml version=\"1.0\"?><a><b>x &amp; y</b></a>"
EOF
  cat > "$WORK/run/xmlin.txt" <<'EOF'
Web service declare argument($1;36;1;"doc")
Declare text($0)
$0:=$1
EOF
  cat > "$WORK/run/badxml.txt" <<'EOF'
Web service declare argument($0;36;2;"doc")
$0:="<a><b>"
EOF
  cat > "$WORK/run/broken.txt" <<'EOF'
Declare longint($0)
t:="a"
$0:=t-1
EOF
  cat > "$WORK/run/slow.txt" <<'EOF'
Declare longint($0)
Delay process(Current process number;240)
$0:=1
EOF
  # On Web Authentication refuses the web service "Refused".
  cat > "$WORK/run/authentication.txt" <<'EOF'
If ($1="/Q7SOAP/Refused")
$0:=(1=0)
End if
EOF
  # Run before each call: the array the request's array argument is appended to.
  method compiler.txt "Make longint array(vNumbers;0)"
  method hidden.txt "Write text to document(\"$WORK/hidden.txt\";\"ran\")"
  build Soap --no-data --db 1 startup.txt --db 3 exit.txt --db 8 authentication.txt --soap-method Refused hidden.txt \
    --soap-method Add add.txt --soap-method Kinds kinds.txt \
    --soap-method Squares squares.txt --soap-method Sum sum.txt --soap-method Echo echo.txt \
    --soap-method XmlOut xmlout.txt --soap-method XmlIn xmlin.txt --soap-method BadXml badxml.txt --soap-method Broken broken.txt \
    --soap-method Slow slow.txt --method compiler_web compiler.txt --web-method Hidden hidden.txt
}

# soap_case CHECK [PREFERENCES]: the SOAP database served on a free port; the check of soap_checks.py
# runs against it; SIGTERM ends it.
soap_case() {
  port=$(free_port)
  web_resources "$port" 127.0.0.1 "" "" "${2:-}"
  soap_database
  cp "$(dirname "$0")/soap_expected_doc.wsdl" "$WORK/expected_doc.wsdl"
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure Soap)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  /usr/bin/python3 "$(dirname "$0")/soap_checks.py" "$1" "$port" "$WORK" || FAILED=1
  [ ! -e "$WORK/hidden.txt" ] || fail "a method that is no web service ran"
  stopped_by_term "$port"
}

case_soap_document_service_called_by_zeep() { soap_case zeep; }
case_soap_rpc_service_called_by_suds() { soap_case suds; }
case_soap_faults_for_bad_requests() { soap_case faults; }
case_soap_switched_off() { soap_case switched_off '<webservices><server allow_requests="false"/></webservices>'; }
case_soap_wsdl_read_by_wsdl2h() {
  command -v wsdl2h > /dev/null || { echo "wsdl2h missing: skipped"; return; }
  soap_case wsdl2h
}

# The SOAP commands in published methods (read by zeep), outside them, and the program calling its
# own web services through the client commands: RPC/encoded with every kind and arrays, and
# document/literal with every scalar kind.
case_soap_commands_and_a_call_to_itself() {
  port=$(free_port)
  web_resources "$port"
  method startup.txt "Declare text(vInfo)" "Web service declare argument(vNothing;9;1;\"nothing\")" \
    "vIs:=Is web service request" \
    "vInfo:=Web service request info(1)" "Web service send fault(1;\"outside\")" \
    "If (vIs)" "vInfo:=\"yes\"" "End if" "Write text to document(\"$WORK/started.txt\";\"started[\"+vInfo+\"]\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  cat > "$WORK/run/info.txt" <<'EOF'
Declare text($1)
Declare text($0)
If (Is web service request)
$0:=Web service request info(1)+"|"+Web service request info(2)+"|"+Web service request info(3)
End if
EOF
  cat > "$WORK/run/faulty.txt" <<'EOF'
Declare longint($1)
Declare longint($0)
If ($1=1)
Web service send fault(1;"bad input")
Else
Web service send fault(2;"it broke")
End if
$0:=1
EOF
  write_kinds_and_squares_methods
  # Called as /q7action/CallSelf/PORT: the web services of this same program, through the client.
  cat > "$WORK/run/callself.txt" <<'EOF'
vURL:="http://127.0.0.1:"+Part of text($1;2)
vNS:="http://www.q7project.org/namespace/default"
Declare text(vText)
Declare real(vReal)
Declare date(vDate)
Declare boolean(vBool)
Declare time(vTime)
Declare BLOB(vBlob)
Declare longint(vLong)
vText:="café <&> 'q'"
vReal:=2.25
vDate:=!2024-02-28!
vBool:=True
vTime:=To time("10:20:30")
Set BLOB size(vBlob;3;65)
vLong:=41
Web service add parameter("Qseven_arg1";vText)
Web service add parameter("Qseven_arg2";vReal)
Web service add parameter("Qseven_arg3";vDate)
Web service add parameter("Qseven_arg4";vBool)
Web service add parameter("Qseven_arg5";vTime)
Web service add parameter("Qseven_arg6";vBlob)
Web service add parameter("Qseven_arg7";vLong)
Web service call(vURL+"/Q7SOAP/";"A_WebService#Kinds";"Kinds";vNS)
vOut:="rpc "+Value to text(OK)
Web service get result(vText;"text")
Web service get result(vReal;"real")
Web service get result(vDate;"date")
Web service get result(vBool;"flag")
Web service get result(vTime;"time")
Web service get result(vBlob;"blob")
Web service get result(vLong;"long";*)
vOut:=vOut+"|"+vText+"|"+Value to text(vReal)+"|"+Value to text(Year of date(vDate))+"-"+Value to text(Month of date(vDate))+"-"+Value to text(Day of date(vDate))
vOut:=vOut+"|"+Value to text(vBool)+"|"+Value to text(vTime)+"|"+BLOB to text(vBlob;3)+"|"+Value to text(vLong)
vN:=3
Web service add parameter("Qseven_arg1";vN)
Web service call(vURL+"/Q7SOAP/";"A_WebService#Squares";"Squares";vNS)
Web service get result(aSquares;"squares")
Web service get result(aNames;"names";*)
vOut:=vOut+"\narrays "+Value to text(OK)+"|"+Value to text(Array element count(aSquares))+"|"+Value to text(aSquares{3})+"|"+aNames{2}
vDoc:="<ns1:Kinds xmlns:ns1=\""+vNS+"\"><Qseven_arg1>x &amp; y</Qseven_arg1><Qseven_arg2>1.5</Qseven_arg2>"
vDoc:=vDoc+"<Qseven_arg3>2024-12-31</Qseven_arg3><Qseven_arg4>false</Qseven_arg4><Qseven_arg5>01:02:03</Qseven_arg5>"
vDoc:=vDoc+"<Qseven_arg6>QUJD</Qseven_arg6><Qseven_arg7>-5</Qseven_arg7></ns1:Kinds>"
Web service add parameter("doc";vDoc)
Web service call(vURL+"/Q7SOAP/DOC";"A_WebService#Kinds";"Kinds";vNS;1)
vOut:=vOut+"\ndoc "+Value to text(OK)
Web service get result(vText;"text")
Web service get result(vReal;"real")
Web service get result(vDate;"date")
Web service get result(vBool;"flag")
Web service get result(vTime;"time")
Web service get result(vBlob;"blob")
Web service get result(vLong;"long";*)
vOut:=vOut+"|"+vText+"|"+Value to text(vReal)+"|"+Value to text(Year of date(vDate))+"-"+Value to text(Month of date(vDate))+"-"+Value to text(Day of date(vDate))
vOut:=vOut+"|"+Value to text(vBool)+"|"+Value to text(vTime)+"|"+BLOB to text(vBlob;3)+"|"+Value to text(vLong)
Install error method("Ignore")
Web service call(vURL+"/Q7SOAP/";"A_WebService#Faulty";"Faulty";vNS)
Install error method("")
vOut:=vOut+"\nfault "+Value to text(OK)+"|"+Web service error info(0)+"|"+Web service error info(1)+"|"+Web service error info(3)
Web send text(vOut;"text/plain")
EOF
  method compiler.txt "Make longint array(aSquares;0)" "Make text array(aNames;0)"
  method ignore.txt "vIgnored:=True"
  build SoapCmd --no-data --db 1 startup.txt --db 3 exit.txt --soap-method Info info.txt --soap-method Faulty faulty.txt \
    --soap-method Kinds kinds.txt --soap-method Squares squares.txt --web-method CallSelf callself.txt \
    --method compiler_web compiler.txt --method Ignore ignore.txt
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure SoapCmd)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
  # Outside a SOAP request the server commands do nothing and raise nothing.
  [ "$(cat "$WORK/started.txt")" = "started[]" ] || fail "outside a request: '$(cat "$WORK/started.txt")'"
  /usr/bin/python3 "$(dirname "$0")/soap_checks.py" commands "$port" "$WORK" || FAILED=1
  got=$(curl -s --max-time 120 "http://127.0.0.1:$port/q7action/CallSelf/$port")
  expected=$(printf '%s\n%s\n%s\n%s' "rpc 1|café <&> 'q'!|4.5|2024-2-29|False|10:20:30|AAA|42" "arrays 1|3|9|n2" \
    "doc 1|x & y!|3|2025-1-1|True|01:02:03|ABC|-4" "fault 0|9910|it broke|Server Fault")
  [ "$got" = "$expected" ] || fail "the program calling itself: '$got'"
  stopped_by_term "$port"
}

# web_method NAME LINES...: a method offered to the web, for the build below (its file is NAME.txt).
# Every method given so goes into the next web_build.
WEB_METHODS=""
web_method() {
  web_name="$1"
  shift
  WEB_METHODS="$WEB_METHODS --web-method $web_name $web_name.txt"
  method "$web_name.txt" "$@"
}

# web_build [BUILDER OPTIONS]: the Web database with On Startup and On Exit writing their files and
# the web methods given, started and serving.
web_build() {
  [ -e "$WORK/run/startup.txt" ] || method startup.txt "Write text to document(\"$WORK/started.txt\";\"started\")"
  method exit.txt "Write text to document(\"$WORK/exit.txt\";\"exit\")"
  # shellcheck disable=SC2086
  build Web --no-data --db 1 startup.txt --db 3 exit.txt $WEB_METHODS "$@"
  mkdir -p "$WORK/Web.q7base/WebFolder"
}

web_start() {
  unset DBUS_SESSION_BUS_ADDRESS
  start --structure "$(structure Web)"
  wait_file "$WORK/started.txt" 60 || fail "On Startup did not run"
}

# headers PATH [CURL ARGUMENTS]: status as status() does; the answer's header lines in $WORK/headers.
headers() {
  path="$1"
  shift
  status "$path" -D "$WORK/headers" "$@"
}

has_header() { tr -d '\r' < "$WORK/headers" | grep -qi "^$1\$"; }

# What a method answers through the answer commands, as curl sees it.
case_answer_commands_seen_by_curl() {
  port=$(free_port)
  web_resources "$port"
  CRLF='Character from code(13)+Character from code(10)'
  # Outside a web request the commands do nothing and raise nothing: On Startup goes on.
  method startup.txt "Web send text(\"nothing\")" "Web set response headers(\"X-A: b\")" "vHead:=\"\"" "Web get request headers(vHead)" \
    "Write text to document(\"$WORK/started.txt\";\"started\"+vHead)"
  web_method Text "Web send text(\"<p><!--#Q7EVAL 6*7--></p>\")"
  web_method Plain "Web send text(\"<p><!--#Q7EVAL 6*7--></p>\";\"text/plain\")"
  web_method Blob "Declare BLOB(vBlob)" "File to BLOB(\"$WORK/bin.dat\";vBlob)" "Web send BLOB(vBlob;\".png\")"
  web_method SendFile "Web send file(\$1)"
  web_method Outside "Web send file(\"$WORK/secret.txt\")"
  web_method Above "Web send file(\"../secret.txt\")"
  web_method Redirect "Web send redirect(\"http://127.0.0.1/a b?x=1\")"
  web_method RedirectStar "Web send redirect(\"/a b\";*)"
  web_method Raw "vCRLF:=$CRLF" \
    "Web send raw data(\"HTTP/1.1 404 Not Found\"+vCRLF+\"X-Raw: yes\"+vCRLF+vCRLF+\"raw body\")"
  web_method Headers "Make text array(aNames;3)" "Make text array(aValues;3)" \
    "aNames{1}:=\"Set-Cookie\"" "aValues{1}:=\"a=1\"" "aNames{2}:=\"SET-COOKIE\"" "aValues{2}:=\"b=2\"" \
    "aNames{3}:=\"X-Kept\"" "aValues{3}:=\"last\"" "Web set response headers(aNames;aValues)" \
    "aValues{3}:=\"later\"" "Web set response headers(aNames;aValues)" \
    "Web set response headers(\"X-Block: one\")" "Web send text(\"headers\";\"text/plain\")"
  web_method Inject "Make text array(aNames;1)" "Make text array(aValues;1)" "aNames{1}:=\"X-Evil\"" \
    "aValues{1}:=\"a\"+$CRLF+\"Set-Cookie: x=1\"" "Web set response headers(aNames;aValues)" "Web send text(\"after\")"
  web_method InjectRedirect "Web send redirect(\"/a\"+$CRLF+\"Set-Cookie: x=1\";*)"
  web_method Sizes "Make text array(aNames;2)" "Make text array(aValues;1)" "Web set response headers(aNames;aValues)" \
    "Web send text(\"after\")"
  web_method Render "Web render tags(\"<b><!--#Q7VAR \$1--></b><!--#Q7VAR \$2-->\";vOut;\"x<y\";42)" \
    "Web send text(vOut+\"|\"+Value to text(OK);\"text/plain\")"
  web_build
  head -c 3000 /dev/urandom > "$WORK/bin.dat"
  cp "$WORK/bin.dat" "$WORK/Web.q7base/WebFolder/pic.png"
  printf '%s' '<i><!--#Q7EVAL 6*7--></i>' > "$WORK/Web.q7base/WebFolder/page.html"
  echo secret > "$WORK/secret.txt"
  web_start
  [ "$(cat "$WORK/started.txt")" = started ] || fail "outside a request: '$(cat "$WORK/started.txt")'"
  # Texts: rendered as HTML by default, as they are in another type.
  [ "$(headers /q7action/Text)" = 200 ] && [ "$(cat "$WORK/body")" = "<p>42</p>" ] || fail "text: '$(cat "$WORK/body")'"
  has_header 'Content-Type: text/html; charset=UTF-8' || fail "text: $(cat "$WORK/headers")"
  [ "$(headers /q7action/Plain)" = 200 ] && [ "$(cat "$WORK/body")" = "<p><!--#Q7EVAL 6*7--></p>" ] ||
    fail "plain text: '$(cat "$WORK/body")'"
  # A BLOB's bytes as they are, with the media type of the extension given.
  [ "$(headers /q7action/Blob)" = 200 ] || fail "blob answered $(cat "$WORK/headers")"
  cmp -s "$WORK/body" "$WORK/bin.dat" || fail "the BLOB's bytes changed on the way"
  has_header 'Content-Type: image/png' || fail "blob type: $(cat "$WORK/headers")"
  # Files of the web folder; nothing outside it.
  [ "$(headers /q7action/SendFile/pic.png)" = 200 ] && cmp -s "$WORK/body" "$WORK/bin.dat" || fail "the file was not sent"
  has_header 'Content-Type: image/png' || fail "file type: $(cat "$WORK/headers")"
  [ "$(status /q7action/SendFile/page.html)" = 200 ] && [ "$(cat "$WORK/body")" = "<i>42</i>" ] || fail "page: '$(cat "$WORK/body")'"
  [ "$(status /q7action/SendFile/none.html)" = 404 ] || fail "a missing file was not 404"
  for path in /q7action/Outside /q7action/Above; do
    [ "$(status $path)" = 404 ] || fail "$path answered $(cat "$WORK/body")"
    grep -q secret "$WORK/body" && fail "$path sent a file outside the web folder"
  done
  # Redirections: encoded unless asked with *.
  [ "$(headers /q7action/Redirect)" = 302 ] && has_header 'Location: http://127.0.0.1/a%20b?x=1' ||
    fail "redirect: $(cat "$WORK/headers")"
  [ "$(headers /q7action/RedirectStar)" = 302 ] && has_header 'Location: /a b' || fail "redirect with *: $(cat "$WORK/headers")"
  # Raw data: its status line and headers, then its body alone; the connection closes after it.
  [ "$(headers /q7action/Raw)" = 404 ] && [ "$(cat "$WORK/body")" = "raw body" ] || fail "raw: '$(cat "$WORK/body")'"
  has_header 'X-Raw: yes' && has_header 'Connection: close' || fail "raw headers: $(cat "$WORK/headers")"
  # Headers: Set-Cookie lines add up, any other name keeps its last value.
  [ "$(headers /q7action/Headers)" = 200 ] || fail "headers answered $(cat "$WORK/body")"
  has_header 'Set-Cookie: a=1' && has_header 'Set-Cookie: b=2' && has_header 'X-Kept: later' &&
    has_header 'X-Block: one' || fail "headers: $(cat "$WORK/headers")"
  has_header 'X-Kept: last' && fail "X-Kept kept its first value"
  # A header that would split the answer is refused: the method fails and nothing of it goes out.
  for path in /q7action/Inject /q7action/InjectRedirect /q7action/Sizes; do
    [ "$(headers $path)" = 500 ] || fail "$path answered $(cat "$WORK/headers")"
    grep -qi 'x=1\|X-Evil\|after' "$WORK/headers" "$WORK/body" && fail "$path: the refused header reached the client"
  done
  # Tags rendered into a variable with the values given as \$1 and \$2.
  [ "$(status /q7action/Render)" = 200 ] && [ "$(cat "$WORK/body")" = "<b>x&lt;y</b>42|1" ] || fail "render: '$(cat "$WORK/body")'"
  stopped_by_term "$port"
}

# What the request commands read of what curl sent: the request line and headers, form fields
# (url-encoded and multipart with a binary file), the body in its character set, Digest answers.
case_request_commands_read_what_curl_sent() {
  port=$(free_port)
  web_resources "$port" 127.0.0.1 'allow_ssl="false"' '<web_passwords kind="2"/>'
  # Every request is let in, except a Digest one without credentials: that one is challenged.
  method auth.txt "\$0:=(Find in text(\"Digest\";\$1)=0) | (\$5#\"\")"
  web_method Head "vHead:=\"\"" "Web get request headers(vHead)" "Write text to document(\"$WORK/head.txt\";vHead)" \
    "Web get request headers(aNames;aValues)" "vOut:=\"\"" \
    "For(i;1;Array element count(aNames))" "vOut:=vOut+aNames{i}+\"=\"+aValues{i}+\"|\"" "End for" \
    "Write text to document(\"$WORK/names.txt\";vOut)"
  web_method Form "Make text array(aNames;1)" "Make text array(aValues;1)" "aNames{1}:=\"kept\"" \
    "Web get form values(aNames;aValues)" "vOut:=Value to text(Web count body parts)" \
    "For(i;1;Array element count(aNames))" "vOut:=vOut+\"|\"+aNames{i}+\"=\"+aValues{i}" "End for" \
    "Declare BLOB(vB)" "vName:=\"\"" "vType:=\"\"" "vFile:=\"\"" "Web get body part(3;vB;vName;vType;vFile)" \
    "BLOB to file(\"$WORK/part.bin\";vB)" "vOut:=vOut+\"|\"+vName+\"|\"+vType+\"|\"+vFile" \
    "vText:=\"unset\"" "Web get body part(0;vText;vName)" "vOut:=vOut+\"|\"+vText" \
    "Web get body part(2;vText;vName)" "vOut:=vOut+\"|\"+vText+\"|\"+Value to text(Web connection is secure)" \
    "Write text to document(\"$WORK/form.txt\";vOut)" "Web get body part(3;vText;vName)"
  web_method Body "vBody:=\"\"" "Web get request body(vBody)" "Declare BLOB(vB)" "Web get request body(vB)" \
    "BLOB to file(\"$WORK/body.bin\";vB)" "Web send text(vBody+\"|\"+Value to text(Text length(vBody));\"text/plain\")"
  web_method Digest "Web send text(Value to text(Web check digest password(\"bob\";\"s3cret\"));\"text/plain\")"
  web_build --db 8 auth.txt
  head -c 2000 /dev/urandom > "$WORK/bin.dat"
  web_start
  # The request line and header block, and the pseudo headers first in the arrays.
  [ "$(status '/q7action/Head/x?y=1' -H 'X-Test: t1')" = 200 ] || fail "Head answered $(cat "$WORK/body")"
  first=$(head -n 1 "$WORK/head.txt" | tr -d '\r')
  [ "$first" = "GET /q7action/Head/x?y=1 HTTP/1.1" ] || fail "request line: '$first'"
  grep -q '^X-Test: t1' "$WORK/head.txt" || fail "headers: $(cat "$WORK/head.txt")"
  case "$(cat "$WORK/names.txt")" in "X-METHOD=GET|X-URL=/q7action/Head/x?y=1|X-VERSION=HTTP/1.1|"*"X-Test=t1|"*) ;;
    *) fail "header arrays: $(cat "$WORK/names.txt")" ;; esac
  # A multipart form with a text field in its own character set and a binary file; the arrays are
  # appended to; part 0 sets nothing; a file part asked as text is refused after the rest is set.
  printf 'caf\351' > "$WORK/latin.txt"
  [ "$(status /q7action/Form -F "field=value" -F "latin=<$WORK/latin.txt;type=text/plain;charset=ISO-8859-1" \
    -F "upload=@$WORK/bin.dat;type=application/octet-stream;filename=bin.dat")" = 500 ] || fail "Form answered $(cat "$WORK/body")"
  [ "$(cat "$WORK/form.txt")" = "3|kept=|field=value|latin=café|upload=|upload|application/octet-stream|bin.dat|unset|café|False" ] ||
    fail "form: $(cat "$WORK/form.txt")"
  cmp -s "$WORK/part.bin" "$WORK/bin.dat" || fail "the uploaded file's bytes changed"
  grep -q "error 54" "$ERR" || fail "a file part read as text raised no error"
  # An url-encoded form.
  status /q7action/Form -d 'a=1&b=%C3%A9t%C3%A9' > /dev/null
  case "$(cat "$WORK/form.txt")" in "2|kept=|a=1|b=été|"*) ;; *) fail "url-encoded form: $(cat "$WORK/form.txt")" ;; esac
  # The body: decoded with its declared character set; as a BLOB, its bytes.
  printf '\351t\351' > "$WORK/latin.txt"
  [ "$(status /q7action/Body -H 'Content-Type: text/plain; charset=ISO-8859-1' --data-binary "@$WORK/latin.txt")" = 200 ] &&
    [ "$(cat "$WORK/body")" = "été|3" ] || fail "body: '$(cat "$WORK/body")'"
  cmp -s "$WORK/body.bin" "$WORK/latin.txt" || fail "the body's bytes changed"
  # Digest: curl's answer for the right password is accepted, a wrong one's refused, Basic is none.
  status /q7action/Digest --digest -u bob:s3cret > /dev/null
  [ "$(cat "$WORK/body")" = True ] || fail "the right Digest answer was refused: $(cat "$WORK/body")"
  status /q7action/Digest --digest -u bob:wrong > /dev/null
  [ "$(cat "$WORK/body")" = False ] || fail "a wrong Digest answer was accepted: $(cat "$WORK/body")"
  stopped_by_term "$port"
}

# cookie_value JAR: the session cookie curl keeps in its jar.
cookie_value() { awk '$6 == "Q7SID" { print $7 }' "$1"; }

# The session commands: the current session is the cookie's, counted once, with an expiry; closing it
# clears the cookie and the next request gets another session. No pooled process waits: the list is
# empty.
case_session_commands() {
  port=$(free_port)
  web_resources "$port"
  # The expiry lies a session timeout ahead, which may be tomorrow.
  web_method Session "vId:=Web current session" "Web session expiry(vId;vDate;vTime)" \
    "Web session expiry(\"unknown\";vNoDate;vNoTime)" \
    "vOut:=vId+\"|\"+Value to text(Web count session processes(vId))+\"|\"+Value to text(Web count session processes(\"unknown\"))" \
    "vOut:=vOut+\"|\"+Value to text((vDate=Today) | (vDate=(Today+1)))+\"|\"+Value to text(vTime)+\"|\"+Value to text(vNoDate)+\"|\"+Value to text(vNoTime)" \
    "WEB GET PROCESSES LIST(aTasks;aSessions;aExpiries)" \
    "vOut:=vOut+\"|\"+Value to text(Array element count(aTasks)+Array element count(aSessions)+Array element count(aExpiries))" \
    "vInfo:=_Q7 Get Connection Infos" "vOut:=vOut+\"|\"+Value to JSON(vInfo)" \
    "Web send text(vOut;\"text/plain\")"
  web_method Close "Web close session(Web current session)" "Web send text(\"closed\";\"text/plain\")"
  web_build
  web_start
  [ "$(status /q7action/Session -c "$WORK/jar")" = 200 ] || fail "Session answered $(cat "$WORK/body")"
  id=$(cookie_value "$WORK/jar")
  [ -n "$id" ] || fail "no session cookie"
  IFS='|' read -r current count unknown today later nodate notime listed info < "$WORK/body"
  [ "$current" = "$id" ] || fail "the current session '$current' is not the cookie's '$id'"
  [ "$count|$unknown|$today|$nodate|$notime|$listed" = "1|0|True|00/00/00|00:00:00|0" ] && [ "$later" != "00:00:00" ] || fail "session: $(cat "$WORK/body")"
  echo "$info" | python3 -c '
import json, sys
info = json.load(sys.stdin)
assert info["clientConnectionId"] == 0 and "clientIsSSL" not in info and info["PID"] > 0, info' ||
    fail "connection information: $info"
  # Closing the current session clears its cookie in the answer; the next request is a new session.
  [ "$(headers /q7action/Close -b "$WORK/jar")" = 200 ] || fail "Close answered $(cat "$WORK/body")"
  has_header "Set-Cookie: Q7SID=$id; Max-Age=0.*" || fail "the session cookie was not cleared: $(cat "$WORK/headers")"
  sleep 2
  status /q7action/Session -H "Cookie: Q7SID=$id" -c "$WORK/jar2" > /dev/null
  again=$(cookie_value "$WORK/jar2")
  [ -n "$again" ] && [ "$again" != "$id" ] || fail "the closed session '$id' answered again ('$again')"
  stopped_by_term "$port"
}

# The server control commands: On Startup stops the server it found running, moves it to another
# port and starts it again; a method reads and writes options, makes Diffie-Hellman parameters and
# checks them, and stops the server it answers from.
case_server_control_from_methods() {
  port=$(free_port)
  moved=$(free_port)
  web_resources "$port"
  method startup.txt "vA:=Web server is running" "Web server stop" "vB:=Web server is running" \
    "Web set option(15;$moved)" "Web server start" "vC:=Web server is running" \
    "Write text to document(\"$WORK/info.json\";Value to JSON(Web server details(True)))" \
    "Write text to document(\"$WORK/started.txt\";Value to text(vA)+\"|\"+Value to text(vB)+\"|\"+Value to text(vC)+\"|\"+Value to text(OK))"
  # Each line: selector, value written (or none), what is read back as a longint and as a text.
  set -- "vOut:=\"\"" "Web set option(72;5)" "Web set option(17;\"ISO-8859-1\")" "Web set option(17;0)" \
    "Web set option(16;16777343)" "Web set option(18;3)" "Web set option(51;10)" "Web set option(70;7)" "Web set option(999;5)"
  for selector in 72 73 17 16 18 51 70 999; do
    set -- "$@" "vL:=-1" "vT:=\"-\"" "Web get option($selector;vL)" "Web get option($selector;vT)" \
      "vOut:=vOut+\"$selector=\"+Value to text(vL)+\",\"+vT+\"|\""
  done
  web_method Options "$@" "Web set option(17;\"UTF-8\")" "Web set option(70;1)" "Web send text(vOut;\"text/plain\")"
  web_method DH "Declare BLOB(vB)" "vOk:=_Q7 GENERATE DHPARAMS(vB;1024)" "BLOB to file(\"$WORK/dh.pem\";vB)" \
    "Declare BLOB(vBad)" "Text to BLOB(\"-----BEGIN DH PARAMETERS-----\";vBad)" \
    "Web send text(Value to text(vOk)+\"|\"+Value to text(_Q7 VERIFY DHPARAMS(vB))+\"|\"+Value to text(_Q7 VERIFY DHPARAMS(vBad));\"text/plain\")"
  web_method Stop "Web server stop" "Web send text(\"stopping\";\"text/plain\")"
  web_method Cache "Web cache statistics(aPages;aHits;vUsage)" \
    "vOut:=Value to text(Array element count(aPages))+\"|\"+Value to text(Array element count(aHits))" \
    "For(i;1;Array element count(aPages))" "vOut:=vOut+\"|\"+aPages{i}+\"=\"+Value to text(aHits{i})" "End for" \
    "Web send text(vOut+\"|\"+Value to text(vUsage);\"text/plain\")"
  web_build
  echo hello > "$WORK/Web.q7base/WebFolder/hello.txt"
  web_start
  [ "$(cat "$WORK/started.txt")" = "True|False|True|1" ] || fail "start and stop: $(cat "$WORK/started.txt")"
  python3 -c 'import json, sys; info = json.load(open(sys.argv[1])); assert info["started"] is True, info' "$WORK/info.json" ||
    fail "server details: $(cat "$WORK/info.json")"
  closed "$port" || fail "the old port still answers"
  port=$moved
  [ "$(status /q7action/Options)" = 200 ] || fail "Options answered $(cat "$WORK/body")"
  [ "$(cat "$WORK/body")" = "72=5,|73=0,Q7SID|17=4,ISO-8859-1|16=16777343,127.0.0.1|18=10,|51=1024,|70=0,|999=0,|" ] ||
    fail "options: $(cat "$WORK/body")"
  # The page cache's statistics: the page served twice, counted.
  status /hello.txt > /dev/null
  status /hello.txt > /dev/null
  [ "$(status /q7action/Cache)" = 200 ] || fail "Cache answered $(cat "$WORK/body")"
  case "$(cat "$WORK/body")" in "1|1|/hello.txt="[1-9]"|"*) ;; *) fail "cache statistics: $(cat "$WORK/body")" ;; esac
  [ "$(status /q7action/DH)" = 200 ] && [ "$(cat "$WORK/body")" = "True|True|False" ] || fail "DH: $(cat "$WORK/body")"
  openssl dhparam -check -noout -in "$WORK/dh.pem" > /dev/null 2>&1 || fail "openssl refused the parameters: $(cat "$WORK/dh.pem")"
  # Stopped from a method it serves: the answer still goes out, then nothing listens.
  [ "$(status /q7action/Stop)" = 200 ] && [ "$(cat "$WORK/body")" = stopping ] || fail "Stop answered $(cat "$WORK/body")"
  sleep 2
  closed "$port" || fail "the server still answers after Web server stop"
  signal TERM 60
  expect_status 0
}

run_case "$@"

