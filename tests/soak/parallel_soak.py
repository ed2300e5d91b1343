#!/usr/bin/python3
"""Runs several plug-cycle soaks side by side, each in a private /dev of its
own (tools/vdev/zelp-ns), and merges their figures into one table.

    tests/soak/parallel_soak.py [--soaks N] [--cycles TOTAL] [--seed S]
        [--build-dir DIR | --soak PATH] [--work DIR] [-- SOAK OPTIONS...]

TOTAL cycles are shared out between the N soaks (soak i gets seed S + i);
the options after "--" go to every soak as they are (--threads,
--checkpoint-every, --margin-ms, --library, ...).  Each soak's output goes to
WORK/soak-<i>.log, and its progress lines are echoed here with "[i]" before
them; its figures go to WORK/soak-<i>.figures (zelp_soak --figures).  At the
end it prints one Markdown table: cycles, reports, the latency distributions
of all soaks pooled (min / median / p90 / max), device calls, descriptors and
threads at the checkpoints, after dlclose, and resident memory.

Exit status: 0 when every soak passed, 1 when one failed (or ended without
its figures), 77 when none could run (no private /dev), 2 on a usage error.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
ZELP_NS = os.path.join(REPO, "tools", "vdev", "zelp-ns")
SKIPPED = 77

# Figures that are added up over the soaks; the rest are handled one by one.
SUMMED = (
    "cycles true_reports plug_ins_seen reconnects gone_before_report sessions restarts "
    "connect_ok connect_timed_out disconnects_cut calls successes late_replies garbage"
).split()
SAMPLES = ("connect_ms", "disconnect_ms")


def parse_figures(text):
    """The figures of one soak: a dict of name -> list of values (one list
    of words per line for checkpoints, floats for samples)."""
    figures = {"checkpoint": [], "connect_ms": [], "disconnect_ms": []}
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        name, values = words[0], words[1:]
        if name in SAMPLES:
            figures[name].append(float(values[0]))
        elif name == "checkpoint":
            figures[name].append([int(v) for v in values])
        elif name == "result":
            figures[name] = values[0]
        elif len(values) == 1:
            figures[name] = float(values[0])
        else:
            figures[name] = [int(v) for v in values]
    if "zelp_soak_figures" not in figures or "result" not in figures:
        raise ValueError("not a complete figures file")
    return figures


def percentile(values, p):
    """As the soaks compute it: the value at index floor(p * n) of the
    sorted values, the last one for p = 1."""
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def distribution(values):
    if not values:
        return "none measured"
    return "%.0f / %.0f / %.0f / %.0f ms" % tuple(
        percentile(values, p) for p in (0.0, 0.5, 0.9, 1.0))


def number(value):
    return "{:,}".format(int(value))


def merge(runs):
    """One dict of merged figures from the figures of every soak."""
    merged = {name: sum(run.get(name, 0) for run in runs) for name in SUMMED}
    for name in SAMPLES:
        merged[name] = [v for run in runs for v in run[name]]
    merged["soaks"] = len(runs)
    merged["seconds"] = max(run["seconds"] for run in runs)
    merged["per_cycle"] = sum(run["seconds"] for run in runs) / max(1, merged["cycles"])
    merged["threads"] = sorted({int(run["threads"]) for run in runs})
    merged["max_call_ms"] = max(run["max_call_ms"] for run in runs)
    merged["max_lifecycle_ms"] = max(run["max_lifecycle_ms"] for run in runs)
    merged["watchdog_ms"] = max(run["watchdog_ms"] for run in runs)
    merged["unplug_bound_ms"] = max(run["unplug_bound_ms"] for run in runs)
    merged["passed"] = sum(run["result"] == "passed" for run in runs)
    merged["rss"] = [c[3] for run in runs for c in run["checkpoint"]]
    merged["rss_growth_kib"] = max(run["rss_growth_kib"] for run in runs)
    # Descriptors and threads: the checkpoints against each soak's baseline,
    # after dlclose against before dlopen.
    merged["baselines"] = sorted({tuple(run["baseline"]) for run in runs})
    merged["off_baseline"] = [
        (i, c) for i, run in enumerate(runs) for c in run["checkpoint"]
        if c[1:3] != run["baseline"]]
    merged["after"] = sorted({tuple(run["after_dlclose"]) for run in runs})
    merged["before"] = sorted({tuple(run["before_dlopen"]) for run in runs})
    return merged


def pairs(values):
    return " or ".join("%d, %d" % v for v in values)


def table(m, total_cycles):
    """The README's soak table rows for the merged figures (Markdown)."""
    cycles = int(m["cycles"])
    per_soak = ", ".join(str(t) for t in m["threads"])
    rows = [
        ("time", "%s s for %s cycles in %d soaks side by side (%.1f s a cycle in each)" % (
            number(m["seconds"]), number(cycles), m["soaks"], m["per_cycle"])),
        ("application threads, restarts",
         "%s in each soak, %s restarts (ZELPConnect %s ok, %s timed out)" % (
             per_soak, number(m["restarts"]), number(m["connect_ok"]),
             number(m["connect_timed_out"]))),
        ("true reports", "%s = %s plug-ins seen%s" % (
            number(m["true_reports"]), number(m["plug_ins_seen"]),
            " + %s re-connections" % number(m["reconnects"]) if m["reconnects"] else "")),
        ("unplug to false, min / median / p90 / max", "%s (%s measured, %s cut by a restart; "
         "bound %.0f ms)" % (distribution(m["disconnect_ms"]), number(len(m["disconnect_ms"])),
                              number(m["disconnects_cut"]), m["unplug_bound_ms"])),
        ("plug-in to true", "%s (%s measured, from the later of plug and session start; %s "
         "gone before a new session reported)" % (
             distribution(m["connect_ms"]), number(len(m["connect_ms"])),
             number(m["gone_before_report"]))),
        ("device calls", "%s, %s with device data" % (number(m["calls"]),
                                                     number(m["successes"]))),
        ("replies", "no late reply, no garbage taken as a reply"
         if m["late_replies"] == 0 and m["garbage"] == 0 else
         "%s late replies, %s replies the device never sent" % (
             number(m["late_replies"]), number(m["garbage"]))),
        ("longest device call / lifecycle call", "%.0f ms / %.0f ms (watchdog %.0f ms)" % (
            m["max_call_ms"], m["max_lifecycle_ms"], m["watchdog_ms"])),
        ("descriptors, threads at every checkpoint",
         "%s (= baseline)" % pairs(m["baselines"]) if not m["off_baseline"] else
         "%d checkpoints off their baseline %s" % (len(m["off_baseline"]),
                                                     pairs(m["baselines"]))),
        ("after dlclose", "%s (%s)" % (
            " or ".join("%d descriptors, %d thread%s" % (fds, threads, "" if threads == 1 else "s")
                        for fds, threads in m["after"]),
            "= before dlopen" if m["after"] == m["before"] else
            "before dlopen: %s" % pairs(m["before"]))),
        ("resident memory at the checkpoints", "%s-%s KiB, floor +%s KiB at most (limit 2,048)" % (
            number(min(m["rss"], default=0)), number(max(m["rss"], default=0)),
            number(m["rss_growth_kib"]))),
        ("result", "%d of %d soaks passed" % (m["passed"], m["soaks"])),
    ]
    lines = ["| | pty, %s cycles (%d soaks) |" % (number(total_cycles), m["soaks"]), "|---|---|"]
    lines += ["| %s | %s |" % row for row in rows]
    return "\n".join(lines)


def echo(index, stream, log):
    """Copies a soak's output to its log, and its progress and failure lines
    here."""
    for raw in stream:
        log.write(raw)
        log.flush()
        line = raw.decode(errors="replace").rstrip("\n")
        if line.startswith("soak:"):
            print("[%d] %s" % (index, line), flush=True)


def shares(total, soaks):
    return [total // soaks + (1 if i < total % soaks else 0) for i in range(soaks)]


def main(argv):
    parser = argparse.ArgumentParser(
        description="Runs plug-cycle soaks side by side and merges their figures.")
    parser.add_argument("--soaks", type=int, default=4)
    parser.add_argument("--cycles", type=int, default=10000, help="in all")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "default"))
    parser.add_argument("--soak", help="the zelp_soak program (default: in --build-dir)")
    parser.add_argument("--work", help="where the logs and figures go (default: a new folder "
                        "under --build-dir)")
    parser.add_argument("soak_options", nargs="*", help="after --: options for every soak")
    args = parser.parse_args(argv)
    if args.soaks < 1 or args.cycles < args.soaks:
        parser.error("--cycles must be at least --soaks, and --soaks at least 1")
    soak = args.soak or os.path.join(args.build_dir, "tests", "soak", "zelp_soak")
    if not os.access(soak, os.X_OK):
        parser.error("no soak program at %s (build the zelp_soak target)" % soak)
    work = args.work or os.path.join(args.build_dir, "soak-runs",
                                     time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(work, exist_ok=True)
    print("parallel soak: %d soaks, %d cycles in all, logs in %s" % (
        args.soaks, args.cycles, work), flush=True)

    started = []
    for i, cycles in enumerate(shares(args.cycles, args.soaks)):
        figures = os.path.join(work, "soak-%d.figures" % i)
        if os.path.exists(figures):
            os.unlink(figures)
        command = [ZELP_NS, soak, "--cycles", str(cycles), "--seed", str(args.seed + i),
                   "--figures", figures] + args.soak_options
        log = open(os.path.join(work, "soak-%d.log" % i), "wb")
        log.write((" ".join(command) + "\n").encode())
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        reader = threading.Thread(target=echo, args=(i, process.stdout, log), daemon=True)
        reader.start()
        started.append((process, reader, log, figures))

    runs, failed, skipped = [], [], 0
    for i, (process, reader, log, figures) in enumerate(started):
        status = process.wait()
        reader.join()
        log.close()
        if status == SKIPPED:
            skipped += 1
            continue
        try:
            with open(figures) as f:
                run = parse_figures(f.read())
        except (OSError, ValueError, IndexError) as e:
            failed.append("soak %d ended with status %d and no figures (%s)" % (i, status, e))
            continue
        runs.append(run)
        if status != 0 or run["result"] != "passed":
            failed.append("soak %d failed (status %d): see %s" % (i, status, log.name))

    if skipped == args.soaks:
        print("parallel soak: SKIPPED: no private /dev here (see the logs)")
        return SKIPPED
    if skipped:
        failed.append("%d of %d soaks could not run" % (skipped, args.soaks))
    if runs:
        print()
        print(table(merge(runs), args.cycles))
    for line in failed:
        print("parallel soak: FAIL: %s" % line)
    print("parallel soak: %s" % ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
