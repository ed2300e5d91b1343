#!/usr/bin/python3
"""Builds and runs libzelp's benchmarks, writes the figures as JSON, draws
them as PNG plots and prints the Markdown table (figure, ours, baseline,
ratio).

    /usr/bin/python3 bench/report.py            # full run, into docs/bench/
    /usr/bin/python3 bench/report.py --quick    # smoke run (CI), into the build dir
    /usr/bin/python3 bench/report.py --kernel   # also the exchange on the real
                                                # /dev/ttyACM0 of the kernel VM,
                                                # beside libserialport

Needs Debian's libbenchmark-dev, python3-matplotlib and, for the Python
row, python3-serial.  Every benchmark runs inside a private /dev
(tools/vdev/zelp-ns); the unplug cycles run in several processes at once,
each with its own private /dev, to keep the wall time down.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
ZELP_NS = REPO / "tools" / "vdev" / "zelp-ns"

# Design bound of unplug detection: the rest of the check under way (up to
# three listings), one 1.2 s pause and one failing check of three listings
# and three 0.5 s pauses: 2.7 s plus six listing times.
DESIGN_PAUSES_S = 1.2 + 3 * 0.5
DESIGN_LISTINGS = 6


def log(msg: str) -> None:
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def run(cmd: list[str], **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, check=True, **kw)


def build(build_dir: Path) -> None:
    log(f"building in {build_dir}")
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    run(["cmake", "-S", str(REPO), "-B", str(build_dir), *gen, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DZELP_BUILD_TESTS=OFF", "-DZELP_WERROR=ON"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(build_dir), "--target", "zelp_bench", "zelp-vdev", "zelp"],
        stdout=subprocess.DEVNULL)
    if not (build_dir / "bench" / "zelp_bench").exists():
        sys.exit("zelp_bench was not built: is libbenchmark-dev installed?")


def bench(build_dir: Path, work: Path, tag: str, filt: str, extra: list[str]) -> tuple[dict, dict]:
    """Runs zelp_bench once inside its own private /dev; returns its Google
    Benchmark JSON and its samples."""
    out = work / f"{tag}.json"
    samples = work / f"{tag}.samples.json"
    cmd = [str(ZELP_NS), str(build_dir / "bench" / "zelp_bench"), f"--benchmark_filter={filt}",
           f"--benchmark_out={out}", "--benchmark_out_format=json", f"--zelp_samples={samples}",
           *extra]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    (work / f"{tag}.log").write_text(res.stdout)
    if res.returncode != 0 or not out.exists():
        sys.exit(f"zelp_bench {tag} failed ({res.returncode}):\n{res.stdout[-3000:]}")
    data = json.loads(out.read_text())
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            sys.exit(f"zelp_bench {tag}: {b['name']}: {b.get('error_message')}")
    return data, (json.loads(samples.read_text()) if samples.exists() else {})


def base_name(name: str) -> str:
    return name.split("/iterations:")[0].split("/manual_time")[0]


def py_bench(build_dir: Path, work: Path, iterations: int) -> dict | None:
    try:
        import serial  # noqa: F401
    except ImportError:
        log("python3-serial missing: Python row skipped")
        return None
    if not (REPO / "bindings" / "python" / "zelp").is_dir():
        return None
    out = work / "python.samples.json"
    env = dict(os.environ, ZELP_LIBRARY=str(build_dir / "src" / "libzelp.so.1"),
               PYTHONDONTWRITEBYTECODE="1")
    res = subprocess.run([str(build_dir / "tools" / "vdev" / "zelp-vdev"), "--", "/usr/bin/python3",
                          str(REPO / "bench" / "py_bench.py"), "--iterations", str(iterations),
                          "--out", str(out)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    (work / "python.log").write_text(res.stdout)
    if res.returncode != 0:
        sys.exit(f"py_bench failed ({res.returncode}):\n{res.stdout[-3000:]}")
    return json.loads(out.read_text())


def kernel_bench(out_dir: Path, quick: bool, reuse: Path | None) -> dict | None:
    """The exchange on the real /dev/ttyACM0 of the kernel test VM (library, by
    hand, libserialport), from bench/kernel/run-kernel-bench or from the JSON
    of an earlier run; None when this machine cannot boot the VM."""
    if reuse is not None:
        return json.loads(reuse.read_text())
    out = out_dir / "kernel.json"
    log("the exchange on the real /dev/ttyACM0 in the kernel VM (boots qemu)")
    res = subprocess.run([str(REPO / "bench" / "kernel" / "run-kernel-bench"), "--out", str(out),
                          "--iterations", "300" if quick else "2000"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode == 77:
        log("kernel VM not available here: its rows are left out\n" + res.stdout[-1000:])
        return None
    if res.returncode != 0:
        sys.exit(f"run-kernel-bench failed ({res.returncode}):\n{res.stdout[-3000:]}")
    return json.loads(out.read_text())


def kernel_rows(k: dict) -> list[tuple[str, str, str, str]]:
    w = k["ways"]
    ours, hand, sp = (w[n]["median_us"] for n in ("zelp", "hand", "libserialport"))
    where = f"real /dev/ttyACM0 in the kernel VM, {k['vm_cpus']} CPUs under emulation"
    return [
        (f"raw exchange `ZELPSendCommand` on the {where}, median", fmt(ours, "µs"),
         f"{fmt(hand, 'µs')} (write/poll/read by hand)", ratio(ours, hand)),
        ("same exchange through libserialport (kernel VM), median", fmt(ours, "µs"),
         f"{fmt(sp, 'µs')} (`sp_blocking_write` + `sp_blocking_read`)", ratio(ours, sp)),
    ]


def median(v: list[float]) -> float:
    return statistics.median(v) if v else float("nan")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke run: few iterations, short windows")
    ap.add_argument("--build-dir", type=Path, default=REPO / "build" / "bench")
    ap.add_argument("--out", type=Path, help="where JSON and plots go (default docs/bench, "
                    "with --quick <build-dir>/report)")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--unplug-processes", type=int, help="parallel unplug processes")
    ap.add_argument("--unplug-cycles", type=int, help="cycles per unplug process")
    ap.add_argument("--cpu-seconds", type=float)
    ap.add_argument("--kernel", action="store_true",
                    help="also run bench/kernel/run-kernel-bench in the kernel VM (about 20 s)")
    ap.add_argument("--kernel-json", type=Path,
                    help="with --kernel: take the kernel VM figures from this earlier run")
    args = ap.parse_args()

    quick = args.quick
    out_dir = args.out or (args.build_dir / "report" if quick else REPO / "docs" / "bench")
    out_dir.mkdir(parents=True, exist_ok=True)
    if not args.no_build:
        build(args.build_dir)
    work = Path(tempfile.mkdtemp(prefix="zelp-bench-"))
    log(f"work files in {work}")

    procs = args.unplug_processes or (2 if quick else 10)
    cycles = args.unplug_cycles or (2 if quick else 6)
    cpu_s = args.cpu_seconds or (3.0 if quick else 20.0)
    common = ["--zelp_quick"] if quick else []

    # 1. Exchanges, queries, connect and scans in one process.
    log("exchanges, queries, connect, scans")
    main_json, samples = bench(args.build_dir, work, "main", "^(exchange|reading|query|connect|scan)/",
                               common)
    results = {base_name(b["name"]): b for b in main_json["benchmarks"]}

    # 2. Unplug cycles, in parallel processes.
    log(f"unplug detection: {procs} processes x {cycles} cycles")
    with concurrent.futures.ThreadPoolExecutor(max_workers=procs) as ex:
        futs = [ex.submit(bench, args.build_dir, work, f"unplug{i}", "^unplug/",
                          common + [f"--zelp_unplug_cycles={cycles}"]) for i in range(procs)]
        unplug_runs = [f.result() for f in futs]
    unplug_ms = [s / 1000.0 for _, smp in unplug_runs for s in smp.get("unplug/detection", [])]
    listing_ms = median([r["benchmarks"][0]["listing_median_ms"] for r, _ in unplug_runs])

    # 3. Processor time and resources, each in its own process, side by side.
    log(f"processor time ({cpu_s:g} s windows) and resources")
    cpu_names = ["cpu/idle_no_connection", "cpu/searching_no_device", "cpu/searching_by_hand",
                 "cpu/connected", "cpu/listings_by_hand", "resources/connected"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cpu_names)) as ex:
        futs = {n: ex.submit(bench, args.build_dir, work, n.replace("/", "_"), f"^{n}/",
                             common + [f"--zelp_cpu_seconds={cpu_s}"]) for n in cpu_names}
        for n, f in futs.items():
            data, _ = f.result()
            results[n] = data["benchmarks"][0]

    # 4. Python binding beside pyserial.
    log("python binding and pyserial")
    py = py_bench(args.build_dir, work, 300 if quick else 3000)

    # 5. The real kernel driver, beside libserialport.
    kern = kernel_bench(out_dir, quick, args.kernel_json) if args.kernel else None

    ctx = main_json.get("context", {})
    report = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "quick": quick,
        "machine": {"nproc": os.cpu_count(), "platform": platform.platform(),
                    "cpu_mhz": ctx.get("mhz_per_cpu"), "load_avg": ctx.get("load_avg")},
        "commit": subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                                 stdout=subprocess.PIPE, text=True).stdout.strip(),
        "unplug": {"processes": procs, "cycles": len(unplug_ms), "samples_ms": unplug_ms,
                   "listing_median_ms": listing_ms,
                   "design_bound_ms": DESIGN_PAUSES_S * 1000 + DESIGN_LISTINGS * listing_ms},
        "benchmarks": results,
        "python_medians_us": {k: median(v) for k, v in (py or {}).items()},
        "sample_medians_us": {k: median(v) for k, v in samples.items()},
    }
    if kern is not None:
        report["kernel"] = {k: v for k, v in kern.items() if k != "ways"}
        report["kernel"]["ways"] = {n: {f: x for f, x in w.items() if f != "samples_us"}
                                    for n, w in kern["ways"].items()}
    table = make_table(report)
    report["table_markdown"] = table
    (out_dir / "results.json").write_text(json.dumps(report, indent=1))
    (out_dir / "table.md").write_text(table + "\n")
    plot(report, samples, py, out_dir)
    print(table)
    log(f"wrote {out_dir}/results.json, table.md and the plots")
    return 0


def fmt(v: float, unit: str = "") -> str:
    if v != v:  # nan
        return "-"
    if abs(v) >= 100:
        s = f"{v:.0f}"
    elif abs(v) >= 10:
        s = f"{v:.1f}"
    else:
        s = f"{v:.2f}"
    return f"{s} {unit}".strip()


def ratio(a: float, b: float) -> str:
    return f"{a / b:.3f}" if b and a == a and b == b else "-"


def make_table(r: dict) -> str:
    b = r["benchmarks"]
    rows: list[tuple[str, str, str, str]] = []

    def c(name: str, key: str) -> float:
        return float(b.get(name, {}).get(key, float("nan")))

    for fam, label, raw_label in (
        ("exchange/paired", "raw exchange `ZELPSendCommand` (5 B out, 64 B back), median",
         "write/poll/read by hand"),
        ("reading/paired", "`ZELPReadValue`, median", "write/poll/read by hand + decode"),
    ):
        ours, base = c(fam, "zelp_median_us"), c(fam, "raw_median_us")
        rows.append((label, fmt(ours, "µs"), f"{fmt(base, 'µs')} ({raw_label})", ratio(ours, base)))
    if r.get("kernel"):
        rows += kernel_rows(r["kernel"])
    else:
        rows.append(("same exchange through libserialport", "-",
                     "not measurable on a pty: `sp_get_port_by_name` fails (No such file or "
                     "directory); `--kernel` measures it in the kernel VM", "-"))
    py = r.get("python_medians_us") or {}
    if py:
        ours, base = py["python/zelp.read_value"], py["python/pyserial"]
        rows.append(("Python `zelp.Device.read_value()`, median", fmt(ours, "µs"),
                     f"{fmt(base, 'µs')} (pyserial write + read)", ratio(ours, base)))
        rows.append(("  (Python os.write/poll/os.read, the floor)", "",
                     fmt(py["python/os_write_poll_read"], "µs"), ""))
    lock_ns = c("query/baseline_mutex_lock_unlock", "real_time")
    for q in ("ZELPGetDeviceInformation", "ZELPGetSerialNumber", "ZELPGetHWInformation",
              "ZELPGetVersion"):
        t = c(f"query/{q}", "real_time")
        rows.append((f"`{q}` per call", fmt(t, "ns"), f"{fmt(lock_ns, 'ns')} (uncontended lock)",
                     ratio(t, lock_ns)))
    for case, label in (
        ("node0", "scan: device on node 0"),
        ("node5_after_5_silent", "scan: device on node 5 after 5 silent nodes"),
        ("node127_after_127_absent", "scan: device on node 127 after 127 absent nodes"),
        ("no_device", "scan: no device (`FindDevice(-1)`)"),
    ):
        ours = c(f"scan/{case}/FindDevice", "median_ms")
        base = c(f"scan/{case}/by_hand", "median_ms")
        rows.append((label, fmt(ours, "ms"), f"{fmt(base, 'ms')} (same probes by hand)",
                     ratio(ours, base)))
    ours = c("connect/ZELPConnect_node0", "median_ms")
    base = c("connect/by_hand_open_identity", "median_ms")
    rows.append(("connect: `ZELPConnect(0)` to the true report, median", fmt(ours, "ms"),
                 f"{fmt(base, 'ms')} (open + line set-up + identity by hand)", ratio(ours, base)))
    u = r["unplug"]
    s = sorted(u["samples_ms"])
    if s:
        bound = u["design_bound_ms"]
        rows.append((f"unplug detection, min / median / max over {len(s)} cycles",
                     f"{s[0] / 1000:.2f} / {median(s) / 1000:.2f} / {s[-1] / 1000:.2f} s",
                     f"{bound / 1000:.3f} s design bound (2.7 s + 6 listings of "
                     f"{u['listing_median_ms']:.1f} ms)", f"max {s[-1] / bound:.3f}"))
    cpu = lambda n: c(n, "total_ms_per_min")  # noqa: E731
    lib = lambda n: c(n, "library_threads_ms_per_min")  # noqa: E731
    rows.append(("CPU while idle, no connection (own + children; in brackets the library's "
                 "threads alone)",
                 f"{fmt(cpu('cpu/idle_no_connection'), 'ms/min')} "
                 f"({fmt(lib('cpu/idle_no_connection'), 'ms/min')})",
                 "0 ms/min (blocked wait)", "-"))
    rows.append(("CPU while searching, no device", fmt(cpu("cpu/searching_no_device"), "ms/min"),
                 f"{fmt(cpu('cpu/searching_by_hand'), 'ms/min')} (same search loop by hand)",
                 ratio(cpu("cpu/searching_no_device"), cpu("cpu/searching_by_hand"))))
    rows.append(("CPU while connected (the listings)", fmt(cpu("cpu/connected"), "ms/min"),
                 f"{fmt(cpu('cpu/listings_by_hand'), 'ms/min')} (3 listings per 1.2 s by hand)",
                 ratio(cpu("cpu/connected"), cpu("cpu/listings_by_hand"))))
    rc, ri = c("resources/connected", "rss_kib_connected"), c("resources/connected", "rss_kib_idle")
    rows.append(("resident memory while connected", fmt(rc, "KiB"),
                 f"{fmt(ri, 'KiB')} (same process, loaded, idle)", ratio(rc, ri)))
    tc, ti = c("resources/connected", "threads_connected"), c("resources/connected", "threads_idle")
    rows.append(("threads while connected", f"{tc:.0f}", f"{ti:.0f} (loaded, idle)", ratio(tc, ti)))

    head = f"Figures of `bench/report.py{' --quick' if r['quick'] else ''}` on a machine " \
           f"with {r['machine']['nproc']} cores (nproc), commit {r['commit']}, {r['date']}."
    lines = [head, "", "| figure | ours | baseline | ratio |", "|---|---|---|---|"]
    lines += [f"| {a} | {b_} | {c_} | {d} |" for a, b_, c_, d in rows]
    return "\n".join(lines)


def plot(r: dict, samples: dict, py: dict | None, out: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    b = r["benchmarks"]

    # Exchanges: distributions of the paired runs.
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    for ax, fam, title in ((axes[0], "exchange/paired", "ZELPSendCommand (5 B out, 64 B back)"),
                           (axes[1], "reading/paired", "ZELPReadValue")):
        raw, ours = samples.get(f"{fam}/raw", []), samples.get(f"{fam}/zelp", [])
        if not raw or not ours:
            continue
        hi = sorted(raw + ours)[int(0.99 * (len(raw) + len(ours) - 1))]
        bins = [hi * i / 60 for i in range(61)]
        ax.hist([min(x, hi) for x in raw], bins=bins, alpha=0.6, label=f"by hand, median {median(raw):.1f} µs")
        ax.hist([min(x, hi) for x in ours], bins=bins, alpha=0.6, label=f"libzelp, median {median(ours):.1f} µs")
        ax.set_title(title)
        ax.set_xlabel("µs per exchange (99th percentile clipped)")
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "exchange.png", dpi=100)
    plt.close(fig)

    # Unplug detection with the design bound.
    u = r["unplug"]
    if u["samples_ms"]:
        fig, ax = plt.subplots(figsize=(7, 4))
        s = [x / 1000 for x in u["samples_ms"]]
        ax.hist(s, bins=25, color="tab:blue", alpha=0.8, label=f"{len(s)} cycles")
        ax.axvline(u["design_bound_ms"] / 1000, color="tab:red", ls="--",
                   label=f"design bound {u['design_bound_ms'] / 1000:.3f} s")
        ax.axvline(median(s), color="k", ls=":", label=f"median {median(s):.2f} s")
        ax.set_xlabel("node removal to the callback's false report (s)")
        ax.set_ylabel("cycles")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(out / "unplug.png", dpi=100)
        plt.close(fig)

    # Processor time per minute.
    fig, ax = plt.subplots(figsize=(8, 4))
    names = [("idle, no connection", "cpu/idle_no_connection", None),
             ("searching, no device", "cpu/searching_no_device", "cpu/searching_by_hand"),
             ("connected", "cpu/connected", "cpu/listings_by_hand")]
    xs = range(len(names))
    ours = [b[n]["total_ms_per_min"] for _, n, _ in names]
    base = [b[m]["total_ms_per_min"] if m else 0.0 for _, _, m in names]
    ax.bar([x - 0.2 for x in xs], ours, 0.4, label="libzelp")
    ax.bar([x + 0.2 for x in xs], base, 0.4, label="same work by hand")
    ax.set_xticks(list(xs), [n for n, _, _ in names])
    ax.set_ylabel("CPU ms per minute (own + children)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(out / "cpu.png", dpi=100)
    plt.close(fig)

    # Scans and connect.
    fig, ax = plt.subplots(figsize=(9, 4))
    cases = [("node 0", "node0"), ("node 5, 5 silent", "node5_after_5_silent"),
             ("node 127, 127 absent", "node127_after_127_absent"), ("no device", "no_device")]
    xs = range(len(cases) + 1)
    ours = [b[f"scan/{c}/FindDevice"]["median_ms"] for _, c in cases] + \
        [b["connect/ZELPConnect_node0"]["median_ms"]]
    base = [b[f"scan/{c}/by_hand"]["median_ms"] for _, c in cases] + \
        [b["connect/by_hand_open_identity"]["median_ms"]]
    ax.bar([x - 0.2 for x in xs], ours, 0.4, label="libzelp")
    ax.bar([x + 0.2 for x in xs], base, 0.4, label="by hand")
    ax.set_yscale("log")
    ax.set_xticks(list(xs), [n for n, _ in cases] + ["connect node 0"], fontsize=8)
    ax.set_ylabel("median ms (log)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(out / "scan_connect.png", dpi=100)
    plt.close(fig)

    if py:
        fig, ax = plt.subplots(figsize=(7, 4))
        labels = list(py)
        ax.boxplot([py[k] for k in labels], showfliers=False)
        ax.set_xticks(range(1, len(labels) + 1), [k.split("/", 1)[1] for k in labels], fontsize=8)
        ax.set_ylabel("µs per reading")
        fig.tight_layout()
        fig.savefig(out / "python.png", dpi=100)
        plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
