#!/usr/bin/env bash
# Measures the gateway under load, side by side with nginx in one run:
#   - requests per second on "/healthz" (wrk), against nginx answering a
#     static body of the same size;
#   - requests per second on a small "/api/" call (a POST echoed by an actor),
#     signed in as the page is, with the access token the server issued;
#   - WebSocket invoke round trips per second and their p50/p99 latency, from
#     a client process (ws_bench.py);
#   - the latency of one paced invoke at a time, and of two sent together,
#     at 50/s on one connection (ws_paced.py).
# Every call must be served: a refused call (a status other than 200, an
# error answer) fails the script, since the figure would count refusals.
# Usage: bench/gateway/run.sh [seconds per run, default 10]
# SERVER_CPUS and CLIENT_CPUS (taskset lists) place the two sides; by default
# 2-3 and 4-5.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
server_cpus=${SERVER_CPUS:-2-3}
client_cpus=${CLIENT_CPUS:-4-5}

# The load tools are this script's own needs, not the build's.
./scripts/setup.sh wrk nginx-light curl

cmake --preset bench >/dev/null
cmake --build build/bench --target gateway_bench_server -j3 >/dev/null

work=$(mktemp -d)
cleanup() {
  [[ -n ${keep_open:-} ]] && kill "$keep_open" 2>/dev/null || true
  [[ -n ${nginx_pid:-} ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The gateway: serves until its standard input closes.
mkfifo "$work/in"
taskset -c "$server_cpus" build/bench/bench/gateway/gateway_bench_server 127.0.0.1:0 <"$work/in" >"$work/server.out" 2>&1 &
sleep infinity >"$work/in" &
keep_open=$!
for _ in $(seq 100); do grep -q '^addr=' "$work/server.out" && break; sleep 0.1; done
read -r addr_kv target_kv token_kv < <(grep -m1 '^addr=' "$work/server.out")
gw=${addr_kv#addr=}
target=${target_kv#target=}
token=${token_kv#token=}
[[ -n $token ]] || { echo "run.sh: the server issued no access token" >&2; exit 1; }

# One call first, so that a refusal is seen before any figure is taken.
status=$(curl -s -o "$work/echo.out" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -H "Authorization: Bearer $token" --data '"ping"' "http://$gw/api/bench.echo?target=$target")
if [[ $status != 200 || $(cat "$work/echo.out") != '"ping"' ]]; then
  echo "run.sh: /api/bench.echo answered $status: $(cat "$work/echo.out")" >&2
  exit 1
fi

# nginx with the same body as "/healthz" ({"status":"ok"} and a newline).
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
workers=$(taskset -c "$server_cpus" nproc)
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$nginx_port;
    location /healthz { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" &
nginx_pid=$!
sleep 0.5

# Requests per second; wrk counts any answer, so one that was not a 2xx
# (a refusal) fails the run rather than pass as a served call.
rps() {
  local out
  out=$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${secs}s" "$@")
  if grep -q 'Non-2xx or 3xx responses' <<<"$out"; then
    echo "run.sh: wrk $*: some answers were refused:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '"ping"'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA

healthz=$(rps "http://$gw/healthz")
nginx=$(rps "http://127.0.0.1:$nginx_port/healthz")
api=$(rps -s "$work/post.lua" "http://$gw/api/bench.echo?target=$target")
ws=$(taskset -c "$client_cpus" /usr/bin/python3 bench/gateway/ws_bench.py "ws://$gw/ws?token=$token" "$target" "$secs")
paced=$(taskset -c "$client_cpus" /usr/bin/python3 bench/gateway/ws_paced.py "$gw" "$target" "$token" 1000 50)
paired=$(taskset -c "$client_cpus" /usr/bin/python3 bench/gateway/ws_paced.py "$gw" "$target" "$token" 300 50 --pair)

echo "gateway /healthz      req/s: $healthz"
echo "nginx   same body     req/s: $nginx"
python3 -c "print('gateway/nginx             : %.0f%%' % (100.0 * $healthz / $nginx))"
echo "gateway /api/ echo    req/s: $api"
echo "gateway WebSocket invoke   : $ws"
echo "gateway WebSocket paced    : $paced"
echo "gateway WebSocket paired   : $paired"
