#!/bin/sh
# Control script of the quendril daemon.
#   quendril.sh start <config>   start the daemon on that configuration
#   quendril.sh stop             SIGTERM to the daemon, wait until it has ended
#   quendril.sh status           say whether it runs (exit 0) or not (exit 3)
#   quendril.sh debug            SIGUSR1: switch debug entries in the log on or off
# QUENDRIL_BIN names the binary (default: build/daemon/quendril of this tree).
PIDFILE=/var/run/quendril.pid
QUENDRIL_BIN=${QUENDRIL_BIN:-$(dirname "$0")/../build/daemon/quendril}

# The pid file's process, when it is alive and is a quendril (not another
# process that got the number of a daemon that died).
daemon_pid() {
    [ -f "$PIDFILE" ] || return 1
    pid=$(cat "$PIDFILE")
    case "$pid" in '' | *[!0-9]*) return 1 ;; esac
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = quendril ] || return 1
    echo "$pid"
}

# The daemon's client limit follows its open-file limit: take all that the
# hard limit allows.
raise_open_files() {
    hard=$(ulimit -H -n)
    ulimit -S -n "$hard" 2>/dev/null ||
        echo "quendril.sh: cannot raise the open-file limit to $hard" >&2
}

case "$1" in
start)
    [ -n "$2" ] || { echo "usage: $0 start <config>" >&2; exit 2; }
    if pid=$(daemon_pid); then echo "quendril is already running (pid $pid)"; exit 1; fi
    raise_open_files
    # The binary returns once the daemon serves, or with the daemon's own
    # status after its message when its start-up failed.
    "$QUENDRIL_BIN" "$2" || { status=$?; echo "quendril failed to start (status $status)" >&2; exit "$status"; }
    if pid=$(daemon_pid); then echo "quendril started (pid $pid)"; else echo "quendril started"; fi
    ;;
stop)
    pid=$(daemon_pid) || { echo "quendril is not running"; exit 0; }
    kill -TERM "$pid"
    tries=0
    while kill -0 "$pid" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -le 30 ] || { echo "quendril (pid $pid) did not stop" >&2; exit 1; }
        sleep 1
    done
    # A daemon running as another user may not remove its pid file itself.
    rm -f "$PIDFILE"
    echo "quendril stopped"
    ;;
status)
    if pid=$(daemon_pid); then echo "quendril is running (pid $pid)"; else echo "quendril is not running"; exit 3; fi
    ;;
debug)
    pid=$(daemon_pid) || { echo "quendril is not running" >&2; exit 1; }
    kill -USR1 "$pid" && echo "debug entries toggled"
    ;;
*)
    echo "usage: $0 start <config> | stop | status | debug" >&2
    exit 2
    ;;
esac
