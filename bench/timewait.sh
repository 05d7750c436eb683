#!/usr/bin/env bash
# quendril under bench/run.sh's attack mix (every tenth request blocked, so
# every tenth server connection closed and left in TIME_WAIT) before and
# after the local port range was filled with TIME_WAIT sockets by a bounded
# loop on loopback. Each connection count runs in network and mount
# namespaces of its own, so the filled range, its own nginx backend and
# quendril's /var/run touch nothing outside, and the TIME_WAIT sockets of
# the server connections that one count's runs close do not slow the
# connects of the next: once they take most of the even ports towards the
# backend, each connect searches the whole range (3 ms a connect here);
# everything ends with the namespace's processes.
#
#   bash bench/timewait.sh QUENDRIL DURATION CONNECTIONS...
#
# Prints per connection count the filled range and one line: requests per
# second, p99 latency and replies that were neither 200 nor 302, plain and
# filled, and their ratio.
# Exits non-zero when a step fails or a reply was neither 200 nor 302. Needs
# root, nginx, wrk, python3, curl. QUENDRIL_TW_REUSE sets the namespace's
# net.ipv4.tcp_tw_reuse (default 0: the loop's ports stay taken).
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
    [ $# -ge 3 ] || { sed -n 's/^#   \(bash bench\/timewait.sh \)/\1/p' "$0" >&2; exit 2; }
    status=0
    for conns in "${@:3}"; do
        unshare -n -m -- bash "$0" --inside "$1" "$2" "$conns" || status=1
    done
    exit "$status"
fi
quendril=$2 duration=$3 conns=$4

fail() {
    echo "timewait: $*" >&2
    exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quendril-timewait.XXXXXX")
chmod 755 "$tmp"
pids=()
source "$bench/cleanup.sh"

ip link set lo up
ulimit -n 4096 || fail "cannot set the open-file limit to 4096"
# A port in TIME_WAIT is never taken back by a connect: the filled range stays full.
echo "${QUENDRIL_TW_REUSE:-0}" >/proc/sys/net/ipv4/tcp_tw_reuse
read -r port_low port_high </proc/sys/net/ipv4/ip_local_port_range
backend_port=18081 quendril_port=18080 filler_port=18082

cpus=$(nproc)
if [ "$cpus" -ge 10 ]; then
    backend_cpus=0-3 proxy_cpus=4 wrk_cpus=6-9
else
    backend_cpus=0-$((cpus - 1)) proxy_cpus=$backend_cpus wrk_cpus=$backend_cpus
fi

mkdir -p "$tmp/www" "$tmp/backend" "$tmp/run"
echo '<!doctype html><p>small static page</p>' >"$tmp/www/small.html"
chmod 644 "$tmp/www/small.html"
cat >"$tmp/backend/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $tmp/backend/nginx.pid;
error_log $tmp/backend/error.log warn;
events { worker_connections 4000; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $tmp/backend/body;
    proxy_temp_path $tmp/backend/proxy;
    fastcgi_temp_path $tmp/backend/fastcgi;
    uwsgi_temp_path $tmp/backend/uwsgi;
    scgi_temp_path $tmp/backend/scgi;
    server {
        listen 127.0.0.1:$backend_port;
        root $tmp/www;
    }
}
EOF
cat >"$tmp/quendril.conf" <<EOF
listen 127.0.0.1 $quendril_port
webserver 127.0.0.1 $backend_port
attacklog $tmp/quendril.log
EOF

taskset -c "$backend_cpus" nginx -p "$tmp/backend" -c "$tmp/backend/nginx.conf" \
    -e "$tmp/backend/error.log" >"$tmp/backend/out.log" 2>&1 &
pids+=($!)
mount --bind "$tmp/run" /var/run
taskset -c "$proxy_cpus" "$quendril" "$tmp/quendril.conf" >"$tmp/quendril.out" 2>&1 ||
    fail "quendril did not start: $(cat "$tmp/quendril.out")"
for i in $(seq 100); do
    [ -s "$tmp/run/quendril.pid" ] && break
    sleep 0.1
done
[ -s "$tmp/run/quendril.pid" ] || fail "quendril wrote no pid file"
pids+=("$(cat "$tmp/run/quendril.pid")")
for i in $(seq 100); do
    curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$quendril_port/small.html" && break
    sleep 0.1
done
curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$quendril_port/small.html" ||
    fail "quendril does not relay from the backend"

# One wrk run of the mix: "requests/s p99_ms other".
mix_run() {   # connections
    local threads=$(($1 < 4 ? $1 : 4)) out line
    out=$(taskset -c "$wrk_cpus" wrk -t "$threads" -c "$1" -d "${duration}s" --timeout 5s \
        -s "$bench/mix.lua" "http://127.0.0.1:$quendril_port/small.html" 2>&1) ||
        fail "wrk failed: $out"
    line=$(grep '^RESULT ' <<<"$out") || fail "wrk printed no result: $out"
    [[ $line =~ ^RESULT( [a-z0-9_]+=[0-9]+)+$ ]] || fail "odd result: $line"
    local requests duration_us p50_us p99_us connect read write timeout blocked passed other
    eval "${line#RESULT }"
    python3 -c 'import sys; r, d, p, o = map(int, sys.argv[1:]); print(f"{r * 1e6 / d:.0f} {p / 1000:.1f} {o}")' \
        "$requests" "$duration_us" "$p99_us" "$other"
}

# An assignment, so that a failed run ends the script.
plain=$(mix_run "$conns")
read -r rps p99 other <<<"$plain"
made=$(python3 "$bench/timewait.py" 127.0.0.1 "$filler_port" $((port_high - port_low + 1)))
tw=$(grep -c ' 06 ' /proc/net/tcp || true)   # state 06: TIME_WAIT
echo "quendril, mix10%, local ports $port_low-$port_high: $made filled by the loop," \
    "$tw sockets in TIME_WAIT after it (tcp_tw_reuse $(cat /proc/sys/net/ipv4/tcp_tw_reuse))"
filled=$(mix_run "$conns")
read -r rps_tw p99_tw other_tw <<<"$filled"
printf 'mix10%% c=%-4s plain: %8s req/s, p99 %7s ms, %6s other | TIME_WAIT-filled: %8s req/s, p99 %7s ms, %6s other | ratio %.2f\n' \
    "$conns" "$rps" "$p99" "$other" "$rps_tw" "$p99_tw" "$other_tw" \
    "$(python3 -c 'import sys; print(float(sys.argv[2]) / float(sys.argv[1]))' "$rps" "$rps_tw")"
# Replies other than 200 and 302 (the 503 of a connect that found no port).
bad=$((other + other_tw))
[ "$bad" -eq 0 ] || fail "$bad replies neither 200 nor 302"
