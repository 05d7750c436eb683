#!/usr/bin/env bash
# The upload case of bench/run.sh: curl POSTs 50 MiB with a Content-Length
# (base64 text, which no filter matches) to a Node sink that reads and
# hashes each body (bench/sink.js), through quendril with its default
# filters, quendril with `enable_sec_postsql no`, nginx with request
# buffering off and no body-size limit, and HAProxy, the targets alternating
# run by run. It runs in network and mount namespaces of its own, so its
# fixed ports and the daemons' /var/run touch nothing outside, and
# everything ends with it.
#
#   bash bench/upload.sh QUENDRIL RUNS
#
# Prints per target the median upload time, its throughput and the ratio of
# that to HAProxy's, and the proxy's median CPU time per upload. Exits
# non-zero when a step fails or an upload does not reach the sink whole.
# Needs root, nginx, haproxy, node, curl, python3.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
    [ $# -eq 2 ] || { sed -n 's/^#   \(bash bench\/upload.sh \)/\1/p' "$0" >&2; exit 2; }
    exec unshare -n -m -- bash "$0" --inside "$1" "$2"
fi
quendril=$2 runs=$3
upload_size=$((50 << 20))

fail() {
    echo "upload: $*" >&2
    exit 1
}

for tool in nginx haproxy node curl python3 taskset; do
    command -v "$tool" >/dev/null || fail "missing $tool"
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quendril-upload.XXXXXX")
chmod 755 "$tmp"
pids=()
source "$bench/cleanup.sh"
source "$bench/common.sh"

ip link set lo up
ulimit -n 4096 || fail "cannot set the open-file limit to 4096"
targets=(quendril quendril-nopostsql nginx haproxy)
declare -A port=([sink]=18090 [quendril]=18091 [quendril-nopostsql]=18092 [nginx]=18093 [haproxy]=18094)
declare -A cpu_pids

cpus=$(nproc)
if [ "$cpus" -ge 10 ]; then
    sink_cpus=0-3 proxy_cpus=4 client_cpus=6-9
else
    sink_cpus=0-$((cpus - 1)) proxy_cpus=$sink_cpus client_cpus=$sink_cpus
fi

# The same bytes in every run: base64 of a seeded random stream, in lines.
python3 - "$tmp/upload.bin" "$upload_size" <<'EOF'
import base64, random, sys
raw = random.Random(31).randbytes(int(sys.argv[2]) * 3 // 4 + 1024)
with open(sys.argv[1], "wb") as out:
    out.write(base64.encodebytes(raw)[: int(sys.argv[2])])
EOF
expected="$(sha256sum "$tmp/upload.bin" | cut -d' ' -f1) $upload_size"

mkdir -p "$tmp/nginx" "$tmp/haproxy"
{
    echo "worker_processes 1;"
    nginx_common "$tmp/nginx"
    cat <<EOF
    client_max_body_size 0;
    upstream sink {
        server 127.0.0.1:${port[sink]};
        keepalive 16;
    }
    server {
        listen 127.0.0.1:${port[nginx]};
        location / {
            proxy_pass http://sink;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_request_buffering off;
        }
    }
}
EOF
} >"$tmp/nginx/nginx.conf"
cat >"$tmp/haproxy/haproxy.cfg" <<EOF
global
    nbthread 1
defaults
    mode http
    timeout connect 5s
    timeout client 60s
    timeout server 60s
    option http-keep-alive
frontend upload
    bind 127.0.0.1:${port[haproxy]}
    default_backend sink
backend sink
    server sink 127.0.0.1:${port[sink]}
EOF
for target in quendril quendril-nopostsql; do
    mkdir -p "$tmp/$target/run"
    {
        echo "listen 127.0.0.1 ${port[$target]}"
        echo "webserver 127.0.0.1 ${port[sink]}"
        [ "$target" = quendril-nopostsql ] && echo "enable_sec_postsql no"
    } >"$tmp/$target/quendril.conf"
done

taskset -c "$sink_cpus" node "$bench/sink.js" "${port[sink]}" >"$tmp/sink.log" 2>&1 &
pids+=($!)
taskset -c "$proxy_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" \
    >"$tmp/nginx/out.log" 2>&1 &
pids+=($!)
nginx_master=$!
taskset -c "$proxy_cpus" haproxy -db -f "$tmp/haproxy/haproxy.cfg" >"$tmp/haproxy/out.log" 2>&1 &
pids+=($!)
cpu_pids[haproxy]=$!
# Each quendril has a /var/run of its own for its pid file.
for target in quendril quendril-nopostsql; do
    taskset -c "$proxy_cpus" unshare -m sh -c 'mount --bind "$1" /var/run && exec "$2" "$3"' \
        sh "$tmp/$target/run" "$quendril" "$tmp/$target/quendril.conf" >"$tmp/$target/out.log" 2>&1 ||
        fail "$target did not start: $(cat "$tmp/$target/out.log")"
    for i in $(seq 100); do
        [ -s "$tmp/$target/run/quendril.pid" ] && break
        sleep 0.1
    done
    [ -s "$tmp/$target/run/quendril.pid" ] || fail "$target wrote no pid file"
    cpu_pids[$target]=$(cat "$tmp/$target/run/quendril.pid")
    pids+=("${cpu_pids[$target]}")
done

for target in sink "${targets[@]}"; do
    for i in $(seq 100); do
        curl -sf -o /dev/null --noproxy '*' --max-time 1 "http://127.0.0.1:${port[$target]}/" && break
        sleep 0.1
    done
    curl -sf -o /dev/null --noproxy '*' --max-time 1 "http://127.0.0.1:${port[$target]}/" ||
        fail "$target does not answer"
done
# An nginx proxy's CPU time is that of its master and its one worker.
worker=$(children_of "$nginx_master")
[ "$(wc -w <<<"$worker")" -eq 1 ] || fail "nginx has no single worker"
pids+=("$worker")
cpu_pids[nginx]="$nginx_master $worker"

# One upload; appends "target seconds cpu_ticks" to the results.
upload() {   # target
    local cpu ticks out
    read -ra cpu <<<"${cpu_pids[$1]}"
    ticks=$(cpu_ticks "${cpu[@]}")
    out=$(taskset -c "$client_cpus" curl -sS --noproxy '*' --max-time 60 -H 'Expect:' \
        --data-binary @"$tmp/upload.bin" -o "$tmp/reply" -w '%{http_code} %{time_total}' \
        "http://127.0.0.1:${port[$1]}/upload") || fail "$1: curl failed: $out"
    ticks=$(($(cpu_ticks "${cpu[@]}") - ticks))
    [ "${out%% *}" = 200 ] || fail "$1: status ${out%% *}"
    [ "$(cat "$tmp/reply")" = "$expected" ] || fail "$1: the sink got $(cat "$tmp/reply"), not $expected"
    echo "$1 ${out#* } $ticks" >>"$tmp/results"
}

: >"$tmp/results"
for run in $(seq "$runs"); do
    for i in "${!targets[@]}"; do
        upload "${targets[$(((i + run) % ${#targets[@]}))]}"
    done
done

python3 - "$tmp/results" "$upload_size" "$(getconf CLK_TCK)" "$runs" "${targets[@]}" <<'EOF'
import statistics, sys
size, hz, runs, order = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
times, ticks = {}, {}
for line in open(sys.argv[1]):
    target, seconds, used = line.split()
    times.setdefault(target, []).append(float(seconds))
    ticks.setdefault(target, []).append(int(used))
print(f"upload: {size >> 20} MiB POST with Content-Length to a Node sink that hashes it,"
      f" median of {runs} run(s) per target")
print(f"{'target':<20}{'time s':>9}{'MiB/s':>9}{'÷ haproxy':>11}{'CPU ms':>9}")
base = size / statistics.median(times["haproxy"])
for target in order:
    samples = times[target]
    rate = size / statistics.median(samples)
    cpu = statistics.median(ticks[target]) * 1000 / hz
    print(f"{target:<20}{statistics.median(samples):>9.3f}{rate / 2**20:>9.0f}{rate / base:>11.2f}{cpu:>9.0f}")
EOF
