#!/usr/bin/env bash
# The local server's throughput against nginx answering a fixed 401, both driven by wrk in the
# same run: requests per second and p99 latency on a token-checked route (a refused bearer
# token), over keep-alive and over a new connection per request, at 1, 50 and 500 clients.
#
#   bash bench/http/run.sh            # BUILD=build DURATION=5s by default
#
# The program listens on its fixed port 59269: run it while no other instance (or test) does.
set -euo pipefail

BUILD=${BUILD:-build}
DURATION=${DURATION:-5s}
CLIENTS=${CLIENTS:-"1 50 500"}
PROGRAM="$BUILD/install/kestrune"
NGINX=/usr/sbin/nginx
NGINX_PORT=${NGINX_PORT:-59371}

missing=()
command -v wrk >/dev/null 2>&1 || missing+=("wrk")
[ -x "$NGINX" ] || missing+=("nginx-light (nginx)")
command -v curl >/dev/null 2>&1 || missing+=("curl")
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench/http: missing: ${missing[*]}" >&2
  echo "bench/http: install them with: apt-get install wrk nginx-light curl (scripts/install-deps.sh does)" >&2
  exit 2
fi
if [ ! -x "$PROGRAM" ]; then
  echo "bench/http: $PROGRAM is not built (cmake --build $BUILD)" >&2
  exit 2
fi

# wrk and both servers need a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/kez-bench-http.XXXXXX)
kez_pid="" nginx_pid=""
cleanup() {
  [ -n "$kez_pid" ] && kill "$kez_pid" 2>/dev/null && wait "$kez_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# nginx: one fixed 401 with the same JSON body the program sends, no log.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type application/json;
      return 401 '{\n  "error": "invalid_access_token",\n  "error_description": "The access token is invalid"\n}';
    }
  }
}
EOF
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

# The program with its own folders; every outside address on a refusing port.
mkdir -p "$work/home"
python3 - "$BUILD/install/conf/kestrune.json" "$work/kestrune.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
s["CheckForUpdateUrl"] = "https://127.0.0.1:1/webapp/update.xml"
s["KezRestApi"]["BaseUrl"] = "https://127.0.0.1:1/"
json.dump(s, open(sys.argv[2], "w"))
EOF
env -i HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" PATH=/usr/bin:/bin \
  KESTRUNE_SETTINGS="$work/kestrune.json" KESTRUNE_NO_BROWSER=1 "$PROGRAM" >"$work/kez.out" 2>&1 &
kez_pid=$!

wait_for() {
  for _ in $(seq 1 600); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$1" || true)
    [ "$code" = "401" ] && return 0
    sleep 0.1
  done
  echo "bench/http: $1 does not answer" >&2
  cat "$work/kez.out" >&2
  exit 1
}
KEZ_URL="http://127.0.0.1:59269/api/version"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/api/version"
wait_for "$KEZ_URL"
wait_for "$NGINX_URL"

# One wrk run: "<requests per second> <p99 in ms> <socket errors> <requests>".
measure() {
  local url=$1 clients=$2 mode=$3 threads out
  threads=$((clients < 4 ? clients : 4))
  local extra=()
  [ "$mode" = "new-connection" ] && extra=(-H "Connection: close")
  out=$(wrk -t"$threads" -c"$clients" -d"$DURATION" --latency -H "Authorization: Bearer bench-refused-token" \
    "${extra[@]}" "$url" 2>&1)
  local rps p99 errors requests
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v*=1000}; printf "%.2f", v}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "${rps:-0} ${p99:-?} ${errors:-0} ${requests:-0}"
}

printf '%-15s %7s | %12s %9s %7s | %12s %9s %7s | %6s\n' mode clients "nginx req/s" "p99 ms" errors "kez req/s" "p99 ms" errors ratio
for mode in keep-alive new-connection; do
  for c in $CLIENTS; do
    read -r n_rps n_p99 n_err _ < <(measure "$NGINX_URL" "$c" "$mode")
    read -r k_rps k_p99 k_err _ < <(measure "$KEZ_URL" "$c" "$mode")
    ratio=$(awk -v k="$k_rps" -v n="$n_rps" 'BEGIN { if (n > 0) printf "%.2f", k / n; else print "-" }')
    printf '%-15s %7s | %12s %9s %7s | %12s %9s %7s | %6s\n' "$mode" "$c" "$n_rps" "$n_p99" "$n_err" "$k_rps" "$k_p99" "$k_err" "$ratio"
  done
done
if ! kill -0 "$kez_pid" 2>/dev/null; then
  echo "bench/http: the program ended during the run" >&2
  cat "$work/kez.out" >&2
  exit 1
fi
