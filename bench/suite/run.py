#!/usr/bin/env python3
"""run.py - the benchmark suite: each NewtonScript program in this folder
against its Lua 5.4 twin.

For every program (and every heap size it is run at) it measures host
instructions under callgrind and the median wall time of several runs, for
QEB and for Lua, checks that both printed the same thing, and writes a table
to standard output, the same figures as CSV, and plots as PNG (gnuplot).

Instructions are net of start-up: the count of the empty program (at the same
heap size for QEB) is subtracted, so "instr/turn" is the cost of one turn of
the program's loop. Wall times are whole runs, start-up included (about a
millisecond), as a user would see them.

usage: run.py --build DIR [--out DIR] [--runs N] [--only NAME,...] [--jobs N]
"""
import argparse
import concurrent.futures
import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

SMALL, MEDIUM, LARGE = 16384, 1048576, 16777216

# name, turns of the main loop, heap sizes (None: the default heap), what it does
PROGRAMS = [
    ("int_local", 2000000, [None], "integer loop on locals"),
    ("int_global", 1000000, [SMALL, MEDIUM, LARGE], "integer loop on global variables"),
    ("arrays", 300000, [None], "array stores beside global lookups"),
    ("real", 300000, [SMALL, MEDIUM, LARGE], "real arithmetic (a new real per result)"),
    ("calls", 300000, [None], "global function calls"),
    ("sends", 300000, [None], "message sends along _proto chains"),
    ("closures", 100000, [None], "closures made and called"),
    ("frames", 100000, [SMALL, MEDIUM, LARGE], "frame and array building under collection"),
    ("wide", 200000, [None], "slot lookup in a frame of 48 slots"),
    ("strings", 20000, [None], "string building through Stringer"),
    ("print", 20000, [None], "printing to a file"),
    ("native", 20000, [None], "native 8086 calls"),
]

COLLECTED = re.compile(r"Collected : (\d+)")


def sh(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def callgrind(cmd):
    """Host instructions of one run of cmd."""
    r = sh(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd)
    m = COLLECTED.search(r.stderr.decode(errors="replace"))
    if not m:
        sys.exit("callgrind gave no count for: %s\n%s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
    return int(m.group(1))


def walls(jobs, runs):
    """Median wall time in seconds of runs runs of each command of jobs, taken
    in rounds of one run of each, so that a slow spell of the machine falls on
    every program alike."""
    times = {key: [] for key in jobs}
    for _ in range(runs):
        for key, cmd in jobs.items():
            t = time.perf_counter()
            sh(cmd)
            times[key].append(time.perf_counter() - t)
    return {key: statistics.median(ts) for key, ts in times.items()}


def output_of(cmd, outfile):
    """What a run prints: its standard output, or the file it writes to."""
    r = sh(cmd)
    if r.returncode != 0:
        sys.exit("failed (status %d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr.decode(errors="replace")))
    if outfile:
        with open(outfile, "rb") as f:
            return f.read()
    return r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory holding qeb and nsc")
    ap.add_argument("--out", help="where the packages, CSV and PNG go (default BUILD/bench-suite)")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per figure (median)")
    ap.add_argument("--only", help="comma-separated program names")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel callgrind runs")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    qeb, nsc = os.path.join(build, "qeb"), os.path.join(build, "nsc")
    lua = shutil.which("lua5.4")
    for tool, path in (("qeb", qeb), ("nsc", nsc), ("lua5.4", lua), ("valgrind", shutil.which("valgrind"))):
        if not path or not os.path.exists(path):
            sys.exit("run.py: %s not found" % tool)
    out = os.path.abspath(args.out or os.path.join(build, "bench-suite"))
    os.makedirs(out, exist_ok=True)
    programs = PROGRAMS
    if args.only:
        wanted = set(args.only.split(","))
        programs = [p for p in PROGRAMS if p[0] in wanted]

    # Compile every program and the empty one.
    for name in ["empty"] + [p[0] for p in programs]:
        r = sh([nsc, "-o", os.path.join(out, name + ".pkg"), os.path.join(HERE, name + ".ns")])
        if r.returncode != 0:
            sys.exit("nsc failed on %s.ns:\n%s" % (name, r.stderr.decode(errors="replace")))

    def qeb_cmd(name, heap):
        cmd = [qeb, os.path.join(out, name + ".pkg")]
        if heap:
            cmd += ["-H", str(heap)]
        if name == "print":
            cmd += ["-O", os.path.join(out, "print.qeb.txt")]
        return cmd

    def lua_cmd(name):
        cmd = [lua, os.path.join(HERE, name + ".lua")]
        if name == "print":
            cmd.append(os.path.join(out, "print.lua.txt"))
        return cmd

    # Both programs must do the same work: compare what they print.
    for name, _, heaps, _ in programs:
        want = output_of(lua_cmd(name), os.path.join(out, "print.lua.txt") if name == "print" else None)
        for heap in heaps:
            got = output_of(qeb_cmd(name, heap), os.path.join(out, "print.qeb.txt") if name == "print" else None)
            if got != want:
                sys.exit("run.py: %s (heap %s) printed something else than its Lua twin" % (name, heap))

    # Instructions: every callgrind run at once, they do not disturb each other.
    jobs = {}
    for name, _, heaps, _ in programs:
        for heap in heaps:
            jobs[("qeb", name, heap)] = qeb_cmd(name, heap)
            jobs[("qeb", "empty", heap)] = qeb_cmd("empty", heap)
        jobs[("lua", name, None)] = lua_cmd(name)
    jobs[("lua", "empty", None)] = lua_cmd("empty")
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        counts = dict(zip(jobs, pool.map(callgrind, jobs.values())))

    # Wall times, one run at a time.
    times = walls({key: cmd for key, cmd in jobs.items() if key[1] != "empty"}, args.runs)

    rows = []
    for name, turns, heaps, what in programs:
        lua_instr = counts[("lua", name, None)] - counts[("lua", "empty", None)]
        for heap in heaps:
            qeb_instr = counts[("qeb", name, heap)] - counts[("qeb", "empty", heap)]
            rows.append({
                "program": name if heap is None else "%s/H%d" % (name, heap),
                "turns": turns,
                "qeb_instr": qeb_instr,
                "qeb_instr_per_turn": qeb_instr / turns,
                "qeb_ms": times[("qeb", name, heap)] * 1000,
                "lua_instr": lua_instr,
                "lua_instr_per_turn": lua_instr / turns,
                "lua_ms": times[("lua", name, None)] * 1000,
                "instr_ratio": qeb_instr / max(lua_instr, 1),
                "time_ratio": times[("qeb", name, heap)] / times[("lua", name, None)],
                "what": what,
            })

    fields = list(rows[0].keys())
    with open(os.path.join(out, "results.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for row in rows:
            w.writerow({k: ("%.3f" % v if isinstance(v, float) else v) for k, v in row.items()})

    head = "%-20s %9s %14s %9s %9s %14s %9s %9s %7s %7s" % (
        "program", "turns", "QEB instr", "instr/t", "QEB ms", "Lua instr", "instr/t", "Lua ms", "x instr", "x time")
    print(head)
    print("-" * len(head))
    for r in rows:
        print("%-20s %9d %14d %9.0f %9.1f %14d %9.0f %9.1f %7.2f %7.2f" % (
            r["program"], r["turns"], r["qeb_instr"], r["qeb_instr_per_turn"], r["qeb_ms"],
            r["lua_instr"], r["lua_instr_per_turn"], r["lua_ms"], r["instr_ratio"], r["time_ratio"]))
    print()
    print("instructions: callgrind, net of the empty program; times: median of %d runs" % args.runs)
    print("x instr, x time: QEB over Lua (below 1: QEB is ahead)")
    print("CSV: %s" % os.path.join(out, "results.csv"))
    plot(rows, out)


def plot(rows, out):
    """Two PNGs: instructions per turn of QEB and Lua side by side, and the
    cost per turn of the heap-swept programs against the heap size."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("gnuplot not found: no plots")
        return
    data = os.path.join(out, "bars.dat")
    with open(data, "w") as f:
        for r in rows:
            f.write('"%s" %.1f %.1f\n' % (r["program"].replace("/H", "\\nH"), r["qeb_instr_per_turn"],
                                         r["lua_instr_per_turn"]))
    png = os.path.join(out, "qeb_vs_lua.png")
    script = """
set terminal pngcairo size 1400,700 font ",10" noenhanced
set output '%s'
set bmargin 7
set title 'Host instructions per loop turn (callgrind, net of start-up): QEB against Lua 5.4'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y
set ylabel 'instructions per turn (log)'
set xtics rotate by -35 scale 0
set grid ytics
set key top left
plot '%s' using 2:xtic(1) title 'QEB' lc rgb '#1f77b4', '' using 3 title 'Lua 5.4' lc rgb '#ff7f0e'
""" % (png, data)
    sh([gnuplot], input=script.encode())

    growth = os.path.join(out, "heap.dat")
    names = sorted({r["program"].split("/H")[0] for r in rows if "/H" in r["program"]})
    if names:
        with open(growth, "w") as f:
            for name in names:
                f.write('# %s\n' % name)
                for r in rows:
                    if r["program"].startswith(name + "/H"):
                        f.write("%s %.1f\n" % (r["program"].split("/H")[1], r["qeb_instr_per_turn"]))
                f.write("\n\n")
        png2 = os.path.join(out, "heap_growth.png")
        plots = ", ".join("'%s' index %d using 1:2 with linespoints lw 2 title '%s'" % (growth, i, n)
                          for i, n in enumerate(names))
        script = """
set terminal pngcairo size 900,550 font ",10" noenhanced
set output '%s'
set title 'QEB instructions per turn against heap size (flat: no growth with the heap)'
set logscale x 2
set xtics ('16 KiB' 16384, '64 KiB' 65536, '256 KiB' 262144, '1 MiB' 1048576, '4 MiB' 4194304, '16 MiB' 16777216)
set xlabel 'heap size (option H)'
set ylabel 'instructions per turn'
set yrange [0:*]
set grid
plot %s
""" % (png2, plots)
        sh([gnuplot], input=script.encode())
    print("plots: %s" % ", ".join(p for p in (os.path.join(out, "qeb_vs_lua.png"),
                                              os.path.join(out, "heap_growth.png")) if os.path.exists(p)))


if __name__ == "__main__":
    main()
