#!/usr/bin/env bash
# Benchmarks quendril against nginx and HAProxy as reverse proxies, and
# against nginx with ModSecurity and the OWASP Core Rule Set when Debian's
# packages of those are installed (the full run installs them), on loopback
# only: one nginx backend serves a small file and a 64 KiB one, the proxies
# stand in front of it, and wrk drives each of them (and the backend alone)
# with keep-alive clients at 1, 64 and 512 connections, the targets
# alternating run by run; then the same with 10 % attack requests. Each
# proxy's CPU time per request is read from /proc beside its requests per
# second, and its system calls per request are counted by perf in a run of
# their own. Also measures each proxy's wake-ups while idle, quendril's
# memory while it holds 1000 idle clients, and while it holds 1000 that have
# each fetched the 64 KiB file. Last come the TIME_WAIT case
# (bench/timewait.sh) and the upload case (bench/upload.sh): a 50 MiB POST
# through quendril, with and without its POST-SQL filter, nginx and HAProxy.
#
#   bash bench/run.sh [--smoke] [--quendril BINARY] [--runs N] [--duration SECONDS]
#
# --smoke makes one short run per case and fails when any check fails (no
# requests, a proxy that does not start or relay, attacks not blocked, a
# count that perf should have made and did not).
# Run as root: quendril writes /var/run/quendril.pid, so it runs in a private
# mount namespace whose /var/run is a directory of this run's temp dir.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench")

runs=3
upload_runs=5
duration=2
smoke=0
quendril=""
nofile=4096          # the open-file limit of every process; sets quendril's client limit
concurrencies=(1 64 512)
idle_clients=1000
idle_seconds=10      # how long the idle proxies' wake-ups are counted
attack_query="?id=1%27%20or%201=1--"
modsec_packages=(libnginx-mod-http-modsecurity modsecurity-crs)
modsec_module=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so
perf_package=linux-perf

usage() {
    sed -n 's/^#   \(bash bench\/run.sh \)/\1/p' "$0" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case $1 in
        --smoke) smoke=1; runs=1; upload_runs=1; duration=1; idle_seconds=2 ;;
        --quendril) [ $# -ge 2 ] || usage; quendril=$2; shift ;;
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --duration) [ $# -ge 2 ] || usage; duration=$2; shift ;;
        *) usage ;;
    esac
    shift
done

fail() {
    echo "bench: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run as root: quendril runs in a private mount namespace"
for tool in nginx haproxy wrk python3 curl node unshare taskset; do
    command -v "$tool" >/dev/null ||
        fail "missing $tool (apt-get install nginx haproxy wrk python3 curl nodejs util-linux)"
done
ulimit -n "$nofile" || fail "cannot set the open-file limit to $nofile"

modsec_installed() {
    local package
    for package in "${modsec_packages[@]}"; do
        dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || return 1
    done
    [ -f "$modsec_module" ]
}
# The full run measures ModSecurity and counts system calls with perf, and
# installs what it lacks of them; the smoke run takes them only when they
# are there.
if [ "$smoke" -eq 0 ]; then
    missing=()
    modsec_installed || missing+=("${modsec_packages[@]}")
    command -v perf >/dev/null || missing+=("$perf_package")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing ${missing[*]}" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2 ||
            fail "cannot install ${missing[*]}"
    fi
fi
with_modsec=0
modsec_installed && with_modsec=1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quendril-bench.XXXXXX")
chmod 755 "$tmp"    # nginx's workers run as nobody and read the files here
pids=()
warnings=()

source "$bench/cleanup.sh"
source "$bench/common.sh"

# perf counts system calls at their tracepoint, which needs the kernel's
# tracing and the rights to attach to other processes; without either the
# column says why it is empty.
perf_note=""
if ! command -v perf >/dev/null; then
    perf_note="perf not installed"
elif ! perf stat -x, -e raw_syscalls:sys_enter -o "$tmp/perf.probe" true >/dev/null 2>&1 ||
        ! grep -q '^[0-9]*,.*raw_syscalls:sys_enter' "$tmp/perf.probe"; then
    perf_note="perf cannot count raw_syscalls:sys_enter here"
fi

warn() {
    warnings+=("$*")
    echo "bench: warning: $*" >&2
}

# Ports below the kernel's ephemeral range, so no outgoing connection of the
# run can hold one.
pick_ports() {
    python3 - "$1" <<'EOF'
import random, socket, sys
ports = []
while len(ports) < int(sys.argv[1]):
    port = random.randrange(20000, 30000)
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        probe.close()
    if port not in ports:
        ports.append(port)
print(" ".join(map(str, ports)))
EOF
}
read -r backend_port quendril_port nginx_port haproxy_port modsec_port <<<"$(pick_ports 5)"
declare -A port=([backend]=$backend_port [quendril]=$quendril_port [nginx]=$nginx_port
                 [haproxy]=$haproxy_port [modsec]=$modsec_port)

# With enough CPUs each side gets its own: the backend four, every proxy the
# same single one, wrk four more.
cpus=$(nproc)
if [ "$cpus" -ge 10 ]; then
    backend_cpus=0-3 proxy_cpus=4 wrk_cpus=6-9 backend_workers=4
else
    backend_cpus=0-$((cpus - 1)) proxy_cpus=0-$((cpus - 1)) wrk_cpus=0-$((cpus - 1))
    backend_workers=2
fi

if [ -z "$quendril" ]; then
    echo "building quendril (RelWithDebInfo) in build/bench" >&2
    cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUENDRIL_TESTS=OFF >/dev/null
    cmake --build "$root/build/bench" --target quendril -j"$cpus" >/dev/null
    quendril=$root/build/bench/quendril
fi
[ -x "$quendril" ] || fail "no quendril binary at $quendril"

mkdir -p "$tmp/www" "$tmp/run"
printf '<!doctype html>\n<html><head><title>bench</title></head><body><p>small static page</p></body></html>\n' \
    >"$tmp/www/small.html"
head -c 65536 /dev/urandom >"$tmp/www/64k.bin"
chmod 644 "$tmp/www/"*

mkdir -p "$tmp/backend" "$tmp/nginx" "$tmp/haproxy"
{
    echo "worker_processes $backend_workers;"
    nginx_common "$tmp/backend"
    cat <<EOF
    sendfile on;
    # Types by file name, as a web server gives them: ModSecurity reads a
    # reply body only of the text types its settings name.
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$backend_port;
        root $tmp/www;
    }
}
EOF
} >"$tmp/backend/nginx.conf"

# nginx as a proxy (one worker, upstream keep-alive), with extra lines in
# its server block.
nginx_proxy() {   # name extra-server-lines
    echo "worker_processes 1;"
    nginx_common "$tmp/$1"
    cat <<EOF
    upstream backend {
        server 127.0.0.1:$backend_port;
        keepalive 1024;
        keepalive_requests 1000000;
    }
    server {
        listen 127.0.0.1:${port[$1]};$2
        location / {
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For \$remote_addr;
        }
    }
}
EOF
}
nginx_proxy nginx "" >"$tmp/nginx/nginx.conf"

# Debian's ModSecurity settings and the Core Rule Set at paranoia level 1,
# with the rules engine on, so that attacks are refused (403), and nothing
# written but nginx's error log.
if [ "$with_modsec" -eq 1 ]; then
    mkdir -p "$tmp/modsec/data"
    cat >"$tmp/modsec/rules.conf" <<EOF
Include /etc/nginx/modsecurity.conf
SecRuleEngine On
SecAuditEngine Off
SecStatusEngine Off
SecTmpDir $tmp/modsec/data
SecDataDir $tmp/modsec/data
SecAction "id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=1"
Include /etc/modsecurity/crs/crs-setup.conf
Include /usr/share/modsecurity-crs/rules/*.conf
EOF
    {
        echo "load_module $modsec_module;"
        nginx_proxy modsec "
        modsecurity on;
        modsecurity_rules_file $tmp/modsec/rules.conf;"
    } >"$tmp/modsec/nginx.conf"
fi

cat >"$tmp/haproxy/haproxy.cfg" <<EOF
global
    nbthread 1
    maxconn 2000
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    option http-keep-alive
    option forwardfor
    http-reuse always
frontend bench
    bind 127.0.0.1:$haproxy_port
    default_backend backend
backend backend
    server backend 127.0.0.1:$backend_port
EOF

cat >"$tmp/quendril.conf" <<EOF
listen 127.0.0.1 $quendril_port
webserver 127.0.0.1 $backend_port
attacklog $tmp/quendril.log
EOF

# Waits until the target answers a request, at most ten seconds.
wait_ready() {
    local i
    for i in $(seq 100); do
        curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${port[$1]}/small.html" && return 0
        sleep 0.1
    done
    cat "$tmp/$1"/*.log "$tmp/$1.out" 2>/dev/null >&2 || true
    fail "$1 did not answer"
}

start_nginx() {   # name cpus
    taskset -c "$2" nginx -p "$tmp/$1" -c "$tmp/$1/nginx.conf" -e "$tmp/$1/error.log" \
        >"$tmp/$1/out.log" 2>&1 &
    pids+=($!)
    master[$1]=$!
}

start_quendril() {
    taskset -c "$proxy_cpus" unshare -m sh -c 'mount --bind "$1" /var/run && exec "$2" "$3"' \
        sh "$tmp/run" "$quendril" "$tmp/quendril.conf" >"$tmp/quendril.out" 2>&1 ||
        { cat "$tmp/quendril.out" >&2; fail "quendril did not start"; }
    local i
    for i in $(seq 100); do
        [ -s "$tmp/run/quendril.pid" ] && break
        sleep 0.1
    done
    [ -s "$tmp/run/quendril.pid" ] || { cat "$tmp/quendril.out" >&2; fail "quendril wrote no pid file"; }
    serving[quendril]=$(cat "$tmp/run/quendril.pid")
    pids+=("${serving[quendril]}")
}

# A process that has ended leaves the list, so that its pid, once reused, is
# never signalled.
drop_pid() {
    local pid rest=()
    for pid in "${pids[@]}"; do
        [ "$pid" = "$1" ] || rest+=("$pid")
    done
    pids=("${rest[@]}")
}

stop_pid() {
    local i
    kill -TERM "$1" 2>/dev/null || true
    for i in $(seq 50); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$1" 2>/dev/null && fail "process $1 did not stop"
    drop_pid "$1"
}

targets=(backend quendril nginx haproxy)
[ "$with_modsec" -eq 1 ] && targets+=(modsec)
declare -A master serving cpu_pids
start_nginx backend "$backend_cpus"
start_nginx nginx "$proxy_cpus"
[ "$with_modsec" -eq 1 ] && start_nginx modsec "$proxy_cpus"
taskset -c "$proxy_cpus" haproxy -db -f "$tmp/haproxy/haproxy.cfg" >"$tmp/haproxy/out.log" 2>&1 &
pids+=($!)
serving[haproxy]=$!
start_quendril
for target in "${targets[@]}"; do
    wait_ready "$target"
done
# An nginx proxy's memory is that of its one worker, the process that holds
# the connections; it is stopped with its master, and by its own pid as
# well. Its CPU time is that of both.
for target in nginx modsec; do
    [ -n "${master[$target]:-}" ] || continue
    serving[$target]=$(children_of "${master[$target]}")
    [ "$(wc -w <<<"${serving[$target]}")" -eq 1 ] || fail "$target proxy has no single worker"
    pids+=("${serving[$target]}")
    cpu_pids[$target]="${master[$target]} ${serving[$target]}"
done
cpu_pids[haproxy]=${serving[haproxy]}
for pid in $(children_of "${master[backend]}"); do
    pids+=("$pid")
done

attack_records() {
    grep -c '^.* - GET SQL Attack:' "$tmp/quendril.log" 2>/dev/null || true
}

# Each target relays both files byte for byte; quendril answers the attack
# with its block reply and logs it, ModSecurity refuses it, the others pass
# it to the backend.
check_relay() {
    local target=$1 url="http://127.0.0.1:${port[$1]}"
    curl -sf --max-time 5 -o "$tmp/got" "$url/small.html" && cmp -s "$tmp/got" "$tmp/www/small.html" ||
        fail "$target does not relay the small file"
    curl -sf --max-time 5 -o "$tmp/got" "$url/64k.bin" && cmp -s "$tmp/got" "$tmp/www/64k.bin" ||
        fail "$target does not relay the 64 KiB file"
    local head
    head=$(curl -s --max-time 5 -o /dev/null -D - "$url/small.html$attack_query" | tr -d '\r')
    if [ "$target" = quendril ]; then
        grep -q '^HTTP/1.1 302 ' <<<"$head" && grep -q '^Location: http://.*/firewall.htm$' <<<"$head" ||
            fail "quendril does not block the attack request: $head"
    elif [ "$target" = modsec ]; then
        grep -q '^HTTP/1.1 403 ' <<<"$head" || fail "modsec does not refuse the attack request: $head"
    else
        grep -q '^HTTP/1.1 200 ' <<<"$head" || fail "$target does not pass the attack request: $head"
    fi
}
for target in "${targets[@]}"; do
    check_relay "$target"
done
records_seen=1
for i in $(seq 20); do
    [ "$(attack_records)" -ge "$records_seen" ] && break
    sleep 0.1
done
[ "$(attack_records)" -ge "$records_seen" ] || fail "quendril logged no attack record"

status_field() {   # pid field: the field's value in KiB
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

open_fds() {
    ls "/proc/$1/fd" | wc -l
}

# quendril alone with idle_clients connections that send nothing, or that
# have each fetched the file at path once and wait on the kept connection.
measure_idle() {   # label [path]
    local pid=${serving[quendril]} before_rss before_fds i
    before_rss=$(status_field "$pid" VmRSS)
    before_fds=$(open_fds "$pid")
    rm -f "$tmp/idle.in"
    mkfifo "$tmp/idle.in"
    python3 "$bench/idle.py" 127.0.0.1 "$quendril_port" "$idle_clients" ${2:+"$2"} \
        <"$tmp/idle.in" >"$tmp/idle.out" &
    pids+=($!)
    local idle_pid=$!
    exec 7>"$tmp/idle.in"
    for i in $(seq 300); do
        grep -q ready "$tmp/idle.out" && [ "$(open_fds "$pid")" -ge $((before_fds + idle_clients)) ] && break
        kill -0 "$idle_pid" 2>/dev/null || break
        sleep 0.1
    done
    local fds
    fds=$(open_fds "$pid")
    [ "$fds" -ge $((before_fds + idle_clients)) ] ||
        fail "quendril holds $((fds - before_fds)) of $idle_clients idle clients"
    # Soon, since more than 99 kept clients are given 4 s for their next request.
    sleep 0.5
    local idle_rss
    idle_rss=$(status_field "$pid" VmRSS)
    fds=$(open_fds "$pid")
    [ "$fds" -ge $((before_fds + idle_clients)) ] ||
        fail "quendril held $((fds - before_fds)) of $idle_clients idle clients at the reading"
    exec 7>&-
    wait "$idle_pid" || fail "the idle clients' script failed"
    drop_pid "$idle_pid"
    idle_lines+=("$(printf 'quendril holding %d idle client connections%s: VmRSS %.1f MiB (%.1f MiB before them, %.1f KiB more per connection)' \
        "$idle_clients" "$1" "$(bc_div "$idle_rss" 1024)" "$(bc_div "$before_rss" 1024)" \
        "$(bc_div $((idle_rss - before_rss)) "$idle_clients")")")
}

# A fresh quendril, so that what earlier clients left in its pools does not
# count.
restart_quendril() {
    stop_pid "${serving[quendril]}"
    rm -f "$tmp/run/quendril.pid"
    start_quendril
    wait_ready quendril
}

clock_ticks=$(getconf CLK_TCK)

bc_div() {
    python3 -c "import sys; print(int(sys.argv[1]) / int(sys.argv[2]))" "$1" "$2"
}

# The voluntary context switches of every thread of the processes so far:
# each wait that blocks begins with one, so their count is that of the
# wake-ups that ended those waits, whatever system calls each proxy makes
# per wake-up. A thread that ended meanwhile no longer counts.
sleeps() {
    local pid status line total=0
    for pid in "$@"; do
        for status in /proc/"$pid"/task/*/status; do
            while read -r line; do
                [[ $line == voluntary_ctxt_switches:* ]] && total=$((total + ${line##*[[:space:]]}))
            done 2>/dev/null <"$status" || true
        done
    done
    echo "$total"
}

# Each proxy with no client for idle_seconds, all at once: its wake-ups per
# second and its share of a CPU.
measure_wakeups() {
    local target cpu=() before_sleeps=() before_ticks=() i=0
    local proxies=("${targets[@]:1}")
    for target in "${proxies[@]}"; do
        read -ra cpu <<<"${cpu_pids[$target]:-${serving[$target]}}"
        before_sleeps+=("$(sleeps "${cpu[@]}")")
        before_ticks+=("$(cpu_ticks "${cpu[@]}")")
    done
    sleep "$idle_seconds"
    for target in "${proxies[@]}"; do
        read -ra cpu <<<"${cpu_pids[$target]:-${serving[$target]}}"
        local woke=$(($(sleeps "${cpu[@]}") - before_sleeps[i]))
        local ticks=$(($(cpu_ticks "${cpu[@]}") - before_ticks[i]))
        wake_lines+=("$(printf '  %-10s %8.1f wake-ups/s %7.2f %% CPU' "$target" \
            "$(bc_div "$woke" "$idle_seconds")" "$(bc_div $((ticks * 100)) $((clock_ticks * idle_seconds)))")")
        i=$((i + 1))
    done
}

# Starts perf counting the system calls of the target's processes, into
# the file named.
start_syscall_count() {   # target file
    local cpu=()
    read -ra cpu <<<"${cpu_pids[$1]:-${serving[$1]}}"
    perf stat -x, -e raw_syscalls:sys_enter -p "$(IFS=,; echo "${cpu[*]}")" -o "$2" >/dev/null 2>&1 &
    perf_pid=$!
    pids+=("$perf_pid")
    sleep 0.3   # attached before the first request
}

# Ends the count (perf writes its file as it ends) and sets syscalls to it,
# -1 when perf counted nothing.
stop_syscall_count() {   # file
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    drop_pid "$perf_pid"
    syscalls=$(awk -F, '$3 ~ /^raw_syscalls:sys_enter/ && $1 ~ /^[0-9]+$/ { print $1 }' "$1" 2>/dev/null)
    syscalls=${syscalls:--1}
}

results=$tmp/results.tsv
: >"$results"
blocked_total=0

# One wrk run of a target; appends its line to the results file. perf
# counts the proxy's system calls in the run "sys", one more run of each
# case; its tracepoint slows each call, so only the count is taken from that
# run. The smoke run, whose figures mean nothing, counts in its one run.
run_wrk() {   # case target path script connections
    local case=$1 target=$2 path=$3 script=$4 conns=$5 pid=${serving[$2]:-}
    local threads=$((conns < 4 ? conns : 4)) out line cpu=() ticks=0 syscalls=-1 count=0
    [ -n "$pid" ] && [ -z "$perf_note" ] && { [ "$run" = sys ] || [ "$smoke" -eq 1 ]; } && count=1
    [ -n "$pid" ] && read -ra cpu <<<"${cpu_pids[$target]:-$pid}"
    [ -n "$pid" ] && echo 5 >"/proc/$pid/clear_refs"
    [ -n "$pid" ] && ticks=$(cpu_ticks "${cpu[@]}")
    [ "$count" -eq 0 ] || start_syscall_count "$target" "$tmp/perf.out"
    out=$(taskset -c "$wrk_cpus" wrk -t "$threads" -c "$conns" -d "${duration}s" --timeout 5s \
        -s "$bench/$script" "http://127.0.0.1:${port[$target]}$path" 2>&1) || out="FAILED $out"
    if [ "$count" -eq 1 ]; then
        stop_syscall_count "$tmp/perf.out"
        [ "$syscalls" -ge 0 ] || warn "$case $target: perf counted no system calls"
    fi
    [[ $out != FAILED* ]] || { warn "$case $target: wrk failed: ${out#FAILED }"; return; }
    [ -n "$pid" ] && ticks=$(($(cpu_ticks "${cpu[@]}") - ticks))
    line=$(grep '^RESULT ' <<<"$out") || { warn "$case $target: wrk printed no result: $out"; return; }
    local requests duration_us p50_us p99_us connect read write timeout blocked passed other
    [[ $line =~ ^RESULT( [a-z0-9_]+=[0-9]+)+$ ]] || { warn "$case $target: odd result: $line"; return; }
    eval "${line#RESULT }"
    local hwm=0
    [ -n "$pid" ] && hwm=$(status_field "$pid" VmHWM)
    check_run "$case" "$target" "$script" "$conns"
    [ "$target" = quendril ] && blocked_total=$((blocked_total + blocked))
    local cpu_us=0
    [ -n "$pid" ] && [ "$requests" -gt 0 ] && cpu_us=$(bc_div $((ticks * 1000000)) $((clock_ticks * requests)))
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$case" "$target" "$run" \
        "$(bc_div $((requests * 1000000)) "$duration_us")" "$p50_us" "$p99_us" "$hwm" \
        "$blocked" "$requests" "$cpu_us" "$syscalls" >>"$results"
}

# What one run must show: replies at all, only 200 and (for the firewalls,
# in the mix) their refusal, quendril's 302 or ModSecurity's 403, no socket
# errors, and about one blocked request in ten. Up to one request per
# connection is still open when wrk stops, and a slow target's quick
# refusals are the likelier to have been answered, so those count either
# way.
check_run() {   # case target script connections
    local name="$1 $2"
    [ "$requests" -gt 0 ] || { warn "$name: no requests completed"; return; }
    [ "$other" -eq 0 ] || warn "$name: $other replies neither 200, 302 nor 403"
    # The block reply has no length and ends with the close, which wrk counts
    # as a read error; only those beyond the block replies are faults.
    local closes=0
    [ "$2" = quendril ] && closes=$blocked
    [ $((connect + write + timeout)) -eq 0 ] && [ "$read" -le "$closes" ] ||
        warn "$name: socket errors: connect $connect, read $read, write $write, timeout $timeout"
    if [ "$3" = mix.lua ] && { [ "$2" = quendril ] || [ "$2" = modsec ]; }; then
        local open=$4
        [ $((blocked * 100)) -ge $(((requests - open) * 5)) ] &&
            [ $((blocked * 100)) -le $(((requests + open) * 15)) ] ||
            warn "$name: $blocked of $requests requests blocked, not about one in ten"
    else
        [ "$blocked" -eq 0 ] || warn "$name: $blocked requests blocked"
    fi
}

echo "quendril benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -r), $cpus CPUs" \
    "($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo))"
echo "$(nginx -v 2>&1 | sed 's/^nginx version: //'), $(haproxy -v | head -1 | cut -d' ' -f1-3)," \
    "$(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), quendril $quendril"
if [ "$with_modsec" -eq 1 ]; then
    echo "modsec: nginx with $(dpkg-query -W -f '${Package} ${Version}\n' libmodsecurity3 "${modsec_packages[@]}" |
        paste -sd, | sed 's/,/, /g'); rules engine on, paranoia level 1"
else
    echo "modsec: not measured (${modsec_packages[*]} not installed)"
fi
echo "backend nginx: $backend_workers workers on CPUs $backend_cpus; each proxy: CPU $proxy_cpus;" \
    "wrk: CPUs $wrk_cpus; open-file limit $nofile; $runs run(s) of ${duration}s per case and target"

# Idle first, when the proxies have served only the checks' few requests.
wake_lines=()
measure_wakeups

start=$SECONDS
for kind in small 64KiB mix10%; do
    case $kind in
        small) path=/small.html script=plain.lua ;;
        64KiB) path=/64k.bin script=plain.lua ;;
        mix10%) path=/small.html script=mix.lua ;;
    esac
    for conns in "${concurrencies[@]}"; do
        for run in $(seq "$runs"); do
            for i in "${!targets[@]}"; do
                run_wrk "$kind c=$conns" "${targets[$(((i + run) % ${#targets[@]}))]}" "$path" "$script" \
                    "$conns"
            done
        done
        [ -z "$perf_note" ] && [ "$smoke" -eq 0 ] || continue
        run=sys
        for target in "${targets[@]:1}"; do
            run_wrk "$kind c=$conns" "$target" "$path" "$script" "$conns"
        done
    done
done

# Every block reply that wrk saw stands for one record in the attack log.
expected=$((blocked_total + records_seen))
for i in $(seq 30); do
    [ "$(attack_records)" -ge "$expected" ] && break
    sleep 0.1
done
[ "$(attack_records)" -ge "$expected" ] ||
    warn "quendril's attack log holds $(attack_records) GET SQL records, $expected expected"
for target in "${targets[@]:1}"; do
    kill -0 "${serving[$target]}" 2>/dev/null || warn "$target ended during the benchmark"
done

idle_lines=()
restart_quendril
measure_idle ""
restart_quendril
measure_idle " after a 64 KiB fetch each" /64k.bin

count_note="in one more run per case, not timed"
[ "$smoke" -eq 0 ] || count_note="in the smoke run itself"
echo
python3 "$bench/table.py" "$results" "$perf_note"
echo
echo "idle, no clients, over $idle_seconds s: wake-ups per second (voluntary context switches of all the" \
    "proxy's threads; nginx: master and worker) and share of a CPU"
printf '%s\n' "${wake_lines[@]}"
echo
printf '%s\n' "${idle_lines[@]}"
echo "CPU us/req: user and system time of the proxy's processes (nginx: master and worker) over the" \
    "run, per request; sys/req: their system calls per request, counted by perf at" \
    "raw_syscalls:sys_enter ${perf_note:-$count_note}; peak MiB: VmHWM of the" \
    "proxy process (nginx: its worker), highest over the runs; block %: refusals (302, ModSecurity's" \
    "403) among the replies; ratios: quendril's figure over the other's"
# quendril alone under the mix, plain and with the local port range full of
# TIME_WAIT sockets, in namespaces of its own.
echo
bash "$bench/timewait.sh" "$quendril" "$duration" 64 1000 || warn "the TIME_WAIT case failed"
echo
bash "$bench/upload.sh" "$quendril" "$upload_runs" || warn "the upload case failed"
echo "benchmark time: $((SECONDS - start)) s"
for w in "${warnings[@]}"; do
    echo "warning: $w"
done
if [ "$smoke" -eq 1 ] && [ ${#warnings[@]} -gt 0 ]; then
    fail "smoke run failed: ${#warnings[@]} check(s) did not hold"
fi
