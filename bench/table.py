#!/usr/bin/env python3
"""Prints bench/run.sh's table from its results file.

Each line of the file is one wrk run: case, target, run number, requests per
second, p50 and p99 latency in microseconds, the target's VmHWM in KiB (0 for
the backend, which is no proxy), the count of refusals and of requests, the
proxy's CPU time per request in microseconds (0 for the backend), and the
proxy's system calls over the run (-1 when not counted). Of the run "sys",
made for perf to count them, only the count is used; the other figures are
medians over the other runs, and the peak memory is the highest of them.

The second argument, when not empty, says why no system calls were counted.
"""
import statistics
import sys

TARGETS = ["backend", "quendril", "nginx", "haproxy", "modsec"]
PROXIES = ["nginx", "haproxy", "modsec"]


def load(path):
    cases, runs, counts = [], {}, {}
    with open(path) as results:
        for line in results:
            case, target, run, rps, p50, p99, hwm, blocked, requests, cpu, syscalls = line.split("\t")
            if case not in cases:
                cases.append(case)
            if int(syscalls) >= 0 and int(requests) > 0:
                counts.setdefault((case, target), []).append(int(syscalls) / int(requests))
            if run == "sys":
                continue
            runs.setdefault((case, target), []).append(
                (float(rps), int(p50), int(p99), int(hwm), int(blocked), int(requests), float(cpu)))
    return cases, runs, counts


def summary(samples, counts):
    rps = statistics.median(s[0] for s in samples)
    cpu = statistics.median(s[6] for s in samples)
    p50 = statistics.median(s[1] for s in samples)
    p99 = statistics.median(s[2] for s in samples)
    hwm = max(s[3] for s in samples)
    blocked = statistics.median(100.0 * s[4] / s[5] if s[5] else 0.0 for s in samples)
    calls = statistics.median(counts) if counts else 0.0
    return rps, cpu, calls, p50, p99, hwm, blocked


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def print_case(case, runs, counts, no_count):
    figures = {t: summary(runs[(case, t)], counts.get((case, t), []))
               for t in TARGETS if (case, t) in runs}
    label = case
    for target in TARGETS:
        if target not in figures:
            continue
        rps, cpu, calls, p50, p99, hwm, blocked = figures[target]
        memory = f"{hwm / 1024:.1f}" if hwm else "-"
        cpu_text = f"{cpu:.1f}" if cpu else "-"
        calls_text = f"{calls:.2f}" if calls else "n/a" if no_count and target != "backend" else "-"
        print(f"{label:<16}{target:<18}{rps:>10.0f}{cpu_text:>12}{calls_text:>9}{p50 / 1000:>10.3f}"
              f"{p99 / 1000:>10.3f}{memory:>10}{blocked:>9.1f}")
        label = ""
    if "quendril" not in figures:
        return
    q = figures["quendril"]
    for proxy in PROXIES:
        if proxy not in figures:
            continue
        o = figures[proxy]
        print(f"{'':<16}{'quendril/' + proxy:<18}{ratio(q[0], o[0]):>10}{ratio(q[1], o[1]):>12}"
              f"{ratio(q[2], o[2]):>9}{ratio(q[3], o[3]):>10}{ratio(q[4], o[4]):>10}{ratio(q[5], o[5]):>10}")


def main():
    cases, runs, counts = load(sys.argv[1])
    no_count = len(sys.argv) > 2 and sys.argv[2] != ""
    print(f"{'case':<16}{'target':<18}{'req/s':>10}{'CPU us/req':>12}{'sys/req':>9}{'p50 ms':>10}"
          f"{'p99 ms':>10}{'peak MiB':>10}{'block %':>9}")
    for case in cases:
        print_case(case, runs, counts, no_count)
    if no_count:
        print(f"sys/req n/a: {sys.argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
