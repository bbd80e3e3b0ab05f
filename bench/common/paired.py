#!/usr/bin/env python3
"""Paired, alternating whole-process runs of two or more commands.

    paired.py [options] --side NAME ARGV... --side NAME ARGV... [...]

Each side is one command line, run as a process of its own (no shell in
between, so neither side pays for one). Before anything is timed every side
runs once and its standard output is normalised (--compare) and compared
with the first side's: when they differ the script prints the first
differences and exits 1, so a benchmark never times different work. Then
--warmup rounds and --runs rounds follow; a round runs every side once, the
order alternating from round to round, so drift in the machine's load falls
on every side alike. Every timed run's output is compared with that side's
checked output as well.

For each side it prints the median wall time with its range and its ratio
to the last side's, the median CPU time (user and system; steadier than
the wall time on a loaded machine) with its ratio, and the median peak RSS
(the process's own maximum resident set, through /usr/bin/time on the
untimed check and warm-up runs), with the run count and the load average
before and after. --cold CMD runs the shell command CMD before every timed
run (not timed): a remount of a loop-mounted copy, or a page-cache drop;
--before CMD runs before every run, warm-up and check included (not timed):
the removal of a database that must be built fresh.

--compare: exact (bytes), lines (sorted lines), nul (sorted NUL-separated
records), none. --drop-links removes from a side's records the paths that
are symbolic links (or the --root itself): an index never holds them,
plocate lists them. --norm NAME=CMD normalises one side's output through
the shell command CMD (the output on its standard input, the normalised
form on its standard output; untimed), for peers whose outputs differ in
form only: a total printed by each tool in its own words. A normalised
side is compared through its normalised form on every run.
--json FILE appends one JSON line per side.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def parse(argv):
    p = argparse.ArgumentParser(add_help=True)
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--cold", default="")
    p.add_argument("--before", default="",
                   help="shell command run untimed before every run")
    p.add_argument("--label", default="")
    p.add_argument("--compare", default="exact",
                   choices=["exact", "lines", "nul", "none"])
    p.add_argument("--drop-links", action="append", default=[],
                   help="side name whose symbolic links are left out")
    p.add_argument("--root", default="")
    p.add_argument("--json", default="")
    p.add_argument("--norm", action="append", default=[],
                   help="NAME=CMD: shell command normalising a side's output")
    p.add_argument("--env", action="append", default=[],
                   help="NAME=VALUE set for every side")
    if "--side" not in argv:
        p.error("no --side")
    i = argv.index("--side")
    opts = p.parse_args(argv[:i])
    sides, cur = [], None
    for a in argv[i:]:
        if a == "--side":
            cur = None
            sides.append([])
            continue
        sides[-1].append(a)
    out = []
    for s in sides:
        if len(s) < 2:
            p.error("--side needs a name and a command")
        out.append((s[0], s[1:]))
    return opts, out


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


TIME = "/usr/bin/time"


def run_once(argv, env, out_path, rss=False):
    """Runs argv with stdout to out_path; returns (wall seconds, peak RSS
    KiB, CPU seconds: user and system time of the process and its children).

    A process started from this one inherits this interpreter's resident
    set as its peak until it execs, so a peak RSS is measured through
    /usr/bin/time (a small process that forks the command itself), on
    untimed runs only: its fork would add to the wall time.
    """
    rss_path = out_path + ".rss"
    if rss and os.access(TIME, os.X_OK):
        argv = [TIME, "-f", "%M", "-o", rss_path] + argv
    with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawnp(argv[0], argv, env,
                              file_actions=[
                                  (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                  (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        _, status, ru = os.wait4(pid, 0)
        t1 = time.perf_counter_ns()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        with open(out_path + ".err", "rb") as f:
            msg = f.read()[-2000:].decode(errors="replace")
        raise RuntimeError(f"exit {code}: {' '.join(argv)}\n{msg}")
    peak = 0
    if argv[0] == TIME:
        with open(rss_path) as f:
            peak = int(f.read().split()[-1])
    return (t1 - t0) / 1e9, peak, ru.ru_utime + ru.ru_stime


def normalise(data, mode, drop_links, root, cmd=""):
    if cmd:
        data = subprocess.run(cmd, shell=True, input=data, check=True,
                              stdout=subprocess.PIPE).stdout
    if mode == "exact":
        return [data]
    if mode == "none":
        return []
    sep = b"\0" if mode == "nul" else b"\n"
    recs = [r for r in data.split(sep) if r]
    if drop_links:
        recs = [r for r in recs
                if not os.path.islink(r) and r != root.encode()]
    return sorted(recs)


def main():
    opts, sides = parse(sys.argv[1:])
    env = dict(os.environ)
    for kv in opts.env:
        k, _, v = kv.partition("=")
        env[k] = v
    norms = {}
    for kv in opts.norm:
        k, _, v = kv.partition("=")
        norms[k] = v
    work = tempfile.mkdtemp(prefix="paired-")
    rss = {n: [] for n, _ in sides}
    try:
        ref = {}
        for name, argv in sides:
            path = os.path.join(work, name + ".check")
            if opts.before:
                subprocess.run(opts.before, shell=True, check=True)
            _, peak, _ = run_once(argv, env, path, rss=True)
            rss[name].append(peak)
            with open(path, "rb") as f:
                raw = f.read()
            ref[name] = raw
            norm = normalise(raw, opts.compare, name in opts.drop_links,
                             opts.root, norms.get(name, ""))
            if name in norms:
                ref[name] = norm
            first_name = sides[0][0]
            if name == first_name:
                first = norm
            elif norm != first:
                print(f"outputs differ: {first_name} ({len(first)} records)"
                      f" vs {name} ({len(norm)} records)", file=sys.stderr)
                a, b = set(first), set(norm)
                for r in sorted(a - b)[:5]:
                    print(f"  only {first_name}: {r[:200]!r}", file=sys.stderr)
                for r in sorted(b - a)[:5]:
                    print(f"  only {name}: {r[:200]!r}", file=sys.stderr)
                return 1
        times = {n: [] for n, _ in sides}
        cpu = {n: [] for n, _ in sides}
        load_before = load()
        for rnd in range(opts.warmup + opts.runs):
            order = sides if rnd % 2 == 0 else list(reversed(sides))
            for name, argv in order:
                if opts.before:
                    subprocess.run(opts.before, shell=True, check=True)
                if opts.cold and rnd >= opts.warmup:
                    subprocess.run(opts.cold, shell=True, check=True)
                path = os.path.join(work, name + ".out")
                warm = rnd < opts.warmup
                t, m, c = run_once(argv, env, path, rss=warm)
                if warm:
                    rss[name].append(m)
                with open(path, "rb") as f:
                    got = f.read()
                    if name in norms:
                        got = normalise(got, opts.compare,
                                        name in opts.drop_links, opts.root,
                                        norms[name])
                    if got != ref[name] and opts.compare != "none":
                        print(f"{name}: output changed between runs",
                              file=sys.stderr)
                        return 1
                if not warm:
                    times[name].append(t)
                    cpu[name].append(c)
        load_after = load()
        last = statistics.median(times[sides[-1][0]])
        last_cpu = statistics.median(cpu[sides[-1][0]]) or 1e-9
        label = f"{opts.label}: " if opts.label else ""
        print(f"{label}{opts.runs} paired runs, load {load_before} -> "
              f"{load_after}{', cold' if opts.cold else ''}")
        for name, argv in sides:
            t = sorted(times[name])
            med = statistics.median(t)
            mrss = statistics.median(rss[name]) / 1024
            ratio = med / last if last else 0
            c = statistics.median(cpu[name])
            print(f"  {name:<12} {fmt(med)} [{fmt(t[0])}..{fmt(t[-1])}]"
                  f" x{ratio:.2f}  cpu {fmt(c)} x{c / last_cpu:.2f}"
                  f"  {mrss:6.1f} MiB")
            if opts.json:
                with open(opts.json, "a") as f:
                    f.write(json.dumps({
                        "label": opts.label, "side": name, "runs": opts.runs,
                        "median_s": med, "min_s": t[0], "max_s": t[-1],
                        "rss_kib": statistics.median(rss[name]),
                        "cpu_s": statistics.median(cpu[name]),
                        "ratio": ratio, "load": [load_before, load_after],
                        "cold": bool(opts.cold)}) + "\n")
        return 0
    except RuntimeError as e:
        print(f"failed: {e}", file=sys.stderr)
        return 1
    finally:
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)


def fmt(s):
    if s >= 1:
        return f"{s:7.3f} s "
    return f"{s * 1e3:7.2f} ms"


if __name__ == "__main__":
    sys.exit(main())
