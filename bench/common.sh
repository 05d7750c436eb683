# Sourced by the benchmark scripts: what /proc tells of their processes, and
# the settings every nginx of theirs shares.

# The pids of a process's children, from /proc (a bare machine may lack pgrep).
children_of() {
    local stat line fields
    for stat in /proc/[0-9]*/stat; do
        { read -r line <"$stat"; } 2>/dev/null || continue   # it may have ended meanwhile
        read -ra fields <<<"${line##*) }"
        [ "${fields[1]}" = "$1" ] && basename "$(dirname "$stat")"
    done
    return 0
}

# The user and system time of the processes so far, in clock ticks.
cpu_ticks() {
    local pid line fields total=0
    for pid in "$@"; do
        read -r line <"/proc/$pid/stat"
        read -ra fields <<<"${line##*) }"
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# The start of an nginx configuration whose files live in the directory
# given; the http block stays open for the caller.
nginx_common() {
    cat <<EOF
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 2000; }
http {
    access_log off;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    client_body_temp_path $1/client_body;
    proxy_temp_path $1/proxy;
    fastcgi_temp_path $1/fastcgi;
    uwsgi_temp_path $1/uwsgi;
    scgi_temp_path $1/scgi;
EOF
}
