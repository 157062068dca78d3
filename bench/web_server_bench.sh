#!/bin/sh
# The web server against nginx on the same machine, both on loopback, driven by wrk with the same
# threads, connections and duration: a 4 KB static file, a ".shtm" page with three value tags (nginx
# serves the bytes the page renders to, as a static file: the upper bound), and an action request
# running a published method ("/q7action/hello/x"; nginx serves the same empty answer as a file).
# Prints requests per second of both and the ratio. Not a test: run it by hand.
#
#   bench/web_server_bench.sh build/release/app/Q7 build/release/app/shell/q7_build_test_database [SECONDS]
#
# nginx runs with a configuration of its own in a temporary folder (daemon off, no access log, as many
# worker processes as the program's web server has threads), and is stopped at the end.
set -eu

Q7=$(realpath "$1")
BUILDER=$(realpath "$2")
SECONDS_EACH=${3:-10}
THREADS=2
CONNECTIONS=16
SERVER_THREADS=4  # the HTTP server's threads (IHTTPServerProjectSettings::ThreadCount)
: "${Q7_RESOURCES:=$(dirname "$0")/../resources}"
Q7_RESOURCES=$(realpath "$Q7_RESOURCES")

for tool in nginx wrk curl python3; do
  command -v "$tool" > /dev/null || { echo "web_server_bench: $tool is missing (scripts/setup installs it)"; exit 2; }
done

WORK=$(mktemp -d)
Q7_PID="" NGINX_PID=""
cleanup() {
  [ -n "$Q7_PID" ] && kill -TERM "$Q7_PID" 2> /dev/null && wait "$Q7_PID" 2> /dev/null
  [ -n "$NGINX_PID" ] && kill -TERM "$NGINX_PID" 2> /dev/null && wait "$NGINX_PID" 2> /dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  i=0
  until curl -s -o /dev/null "http://127.0.0.1:$1/"; do
    i=$((i + 1))
    [ "$i" -lt 300 ] || { echo "web_server_bench: nothing answers on port $1"; exit 1; }
    sleep 0.1
  done
}

Q7_PORT=$(free_port)
NGINX_PORT=$(free_port)
export XDG_CONFIG_HOME="$WORK/xdg/config" XDG_CACHE_HOME="$WORK/xdg/cache" XDG_DATA_HOME="$WORK/xdg/data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$WORK/run" "$WORK/res" "$WORK/nginx/html"

# The program: its resources with settings that start the web server at opening on the port.
for entry in "$Q7_RESOURCES"/*; do ln -s "$entry" "$WORK/res/"; done
cat > "$WORK/res/default.Q7Settings" << XML
<?xml version="1.0" encoding="UTF-8"?>
<preferences><org.q7project><web><standalone_server>
  <configuration port_number="$Q7_PORT" publish_at_startup="true" listening_address="127.0.0.1" allow_ssl="false"/>
</standalone_server></web></org.q7project></preferences>
XML
export Q7_RESOURCES="$WORK/res"
printf '%s\n' 'Write text to document("'"$WORK"'/started.txt";"started")' > "$WORK/run/startup.txt"
printf '%s\n' 'Declare longint(vHits)' 'vHits:=vHits+1' > "$WORK/run/hello.txt"
(cd "$WORK/run" && "$BUILDER" "$WORK" Bench --no-data --db 1 startup.txt --web-method hello hello.txt) > /dev/null

# The same bytes on both sides.
WEB="$WORK/Bench.q7base/WebFolder"
mkdir -p "$WEB"
python3 -c 'import sys; sys.stdout.write(("0123456789abcdef" * 64 + "\n")[:4096])' > "$WEB/static.html"
printf '%s' '<html><body><p><!--#Q7EVAL 6*7--></p><p><!--#Q7EVAL "q"+"7"--></p><p><!--#Q7EVAL 1+1--></p></body></html>' \
  > "$WEB/page.shtm"
cp "$WEB/static.html" "$WORK/nginx/html/static.html"
printf '%s' '<html><body><p>42</p><p>q7</p><p>2</p></body></html>' > "$WORK/nginx/html/page.html"
: > "$WORK/nginx/html/action"

"$Q7" --structure "$WORK/Bench.q7base/Bench.Q7B" > "$WORK/q7.out" 2>&1 &
Q7_PID=$!

cat > "$WORK/nginx/nginx.conf" << CONF
daemon off;
worker_processes $SERVER_THREADS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type text/html;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/html;
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

wait_port "$NGINX_PORT"
wait_port "$Q7_PORT"
# The page renders to exactly the bytes nginx serves in its place.
[ "$(curl -s "http://127.0.0.1:$Q7_PORT/page.shtm")" = "$(cat "$WORK/nginx/html/page.html")" ] ||
  { echo "web_server_bench: the page does not render as expected"; exit 1; }
code=$(curl -s -o /dev/null -w "%{http_code}" "http://127.0.0.1:$Q7_PORT/q7action/hello/x"); [ "$code" = 200 ] ||
  { echo "web_server_bench: the action answers $code"; cat "$WORK/q7.out"; exit 1; }

# Browsers come back with their session cookie: one session per connection, as wrk's connections
# take the cookies in turn. (Without it every request is a new browser with a new web process.)
: > "$WORK/cookies.lua"
echo 'cookies = {' >> "$WORK/cookies.lua"
for i in $(seq "$CONNECTIONS"); do
  cookie=$(curl -s -D - -o /dev/null "http://127.0.0.1:$Q7_PORT/q7action/hello/x" | sed -n 's/^Set-Cookie: \(Q7SID=[0-9A-Fa-f]*\).*/\1/p')
  echo "  \"$cookie\"," >> "$WORK/cookies.lua"
done
cat >> "$WORK/cookies.lua" << 'LUA'
}
count = 0
request = function()
  count = count + 1
  return wrk.format(nil, nil, { ["Cookie"] = cookies[count % #cookies + 1] })
end
LUA

rate() {
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "${SECONDS_EACH}s" ${2:+-s "$2"} "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH} s each; nginx: $SERVER_THREADS workers"
printf '%-34s %14s %14s %8s\n' "case" "Q7 req/s" "nginx req/s" "ratio"
measure() {
  ours=$(rate "http://127.0.0.1:$Q7_PORT$2" "${4:-}")
  theirs=$(rate "http://127.0.0.1:$NGINX_PORT$3" "${4:-}")
  printf '%-34s %14s %14s %8s\n' "$1" "$ours" "$theirs" "$(python3 -c "print('%.2f' % ($ours / $theirs))")"
}
measure "static file (4 KB)" /static.html /static.html
measure "page with three value tags" /page.shtm /page.html "$WORK/cookies.lua"
measure "published method (/q7action/)" /q7action/hello/x /action "$WORK/cookies.lua"
measure "page, a new browser each time" /page.shtm /page.html
