#!/usr/bin/python3
"""Builds and runs libzelp's benchmarks, writes the figures as JSON, draws
them as PNG plots and prints the Markdown table (figure, ours, baseline,
ratio).

    /usr/bin/python3 bench/report.py            # full run, into docs/bench/ and
                                                # the README's table
    /usr/bin/python3 bench/report.py --quick    # smoke run (CI), into the build dir
    /usr/bin/python3 bench/report.py --kernel   # also the exchange on the real
                                                # /dev/ttyACM0 of the kernel VM,
                                                # beside libserialport

Needs Debian's cmake, g++, libbenchmark-dev, python3-matplotlib and, for the
Python row, python3-serial; --kernel also needs qemu-system-x86,
busybox-static, kmod and libserialport-dev.  Everything is checked before
anything is built: a missing dependency ends the run at once with the
packages to install and exit status 3.  Every benchmark runs inside a
private /dev (tools/vdev/zelp-ns); the unplug and presence cycles run in
several processes at once, each with its own private /dev, to keep the wall
time down.  The work folder (logs and raw JSON) is removed at the end,
unless --keep-work is given.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import glob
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

# The figures of the listing-only design (presence noticed only from the /dev
# listing), which the hang-up and new-node wake-ups replace: the baseline
# text of the presence rows.
LISTING_ONLY = {
    "unplug": "1.51 / 2.14 / 2.70 s",
    "unplug_median_ms": 2140.0,
    "replug": "never noticed: true=1 false=0, every call failing, for good",
    "plug_in": "median 1011 ms",
    "plug_in_median_ms": 1011.0,
    "vm_unplug": "about 4.3 s",
    "vm_unplug_median_ms": 4300.0,
    "vm_plug_in": "median 641 ms",
    "vm_plug_in_median_ms": 641.0,
    "vm_carrier": "never noticed: the connection stays up, every call fails until the next unplug",
}
# A node an ordinary user may not open yet, made accessible: connected within
# this (before the attribute watch, the next search pass: up to 1 s).
MADE_ACCESSIBLE_GOAL_MS = 15.0
REPLUG_GAPS_MS = (100, 300, 700)
# Goal of the carrier's return in the kernel VM: every true report within this
# long of the device side's open.
CARRIER_RETURN_GOAL_MS = 100.0

# Where Debian's libbenchmark-dev puts its CMake package.
BENCHMARK_CMAKE = ("/usr/lib/*/cmake/benchmark/benchmarkConfig.cmake",
                   "/usr/lib/cmake/benchmark/benchmarkConfig.cmake",
                   "/usr/local/lib/cmake/benchmark/benchmarkConfig.cmake",
                   "/usr/local/lib/*/cmake/benchmark/benchmarkConfig.cmake")

# Exit status when a dependency is missing.
EXIT_MISSING = 3


def log(msg: str) -> None:
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


class Missing(Exception):
    """A dependency this run needs is not there."""


def missing_dependencies(kernel: bool, build: bool) -> tuple[list[str], list[str]]:
    """What this run lacks, before anything is built: (problems that stop it,
    warnings of rows that will be left out)."""
    problems: list[str] = []
    warnings: list[str] = []

    def need(ok: bool, what: str) -> None:
        if not ok:
            problems.append(what)

    if build:
        need(shutil.which("cmake") is not None, "cmake (apt-get install cmake)")
        need(shutil.which("c++") is not None or shutil.which("g++") is not None,
             "a C++ compiler (apt-get install g++)")
        need(any(glob.glob(pattern) for pattern in BENCHMARK_CMAKE),
             "Google Benchmark (apt-get install libbenchmark-dev)")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        problems.append(f"matplotlib for {sys.executable} (apt-get install python3-matplotlib, "
                        "and run the script with /usr/bin/python3)")
    try:
        import serial  # noqa: F401
    except ImportError:
        warnings.append("pyserial missing (apt-get install python3-serial): the Python row is left out")
    ns = subprocess.run([str(ZELP_NS), "sh", "-c", '[ "${ZELP_PRIVATE_DEV:-}" = 1 ]'],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    need(ns.returncode == 0, "a private /dev (tools/vdev/zelp-ns could not make one: run as root, "
         "or allow user namespaces)")
    if kernel:
        need(platform.machine() in ("x86_64", "AMD64"), "an x86-64 host for the kernel VM")
        need(shutil.which("qemu-system-x86_64") is not None,
             "qemu-system-x86_64 (apt-get install qemu-system-x86)")
        need(Path("/bin/busybox").exists(), "/bin/busybox (apt-get install busybox-static)")
        need(shutil.which("depmod") is not None and shutil.which("modprobe") is not None,
             "depmod and modprobe (apt-get install kmod)")
        sp = subprocess.run(["pkg-config", "--exists", "libserialport"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) \
            if shutil.which("pkg-config") else None
        need(sp is not None and sp.returncode == 0,
             "libserialport (apt-get install libserialport-dev pkg-config)")
    return problems, warnings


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
        raise Missing("zelp_bench was not built: is libbenchmark-dev installed?")


class Failed(Exception):
    """A benchmark program failed."""


def bench(build_dir: Path, work: Path, tag: str, filt: str, extra: list[str],
          env: dict[str, str] | None = None) -> tuple[dict, dict]:
    """Runs zelp_bench once inside its own private /dev; returns its Google
    Benchmark JSON and its samples.  With `env`, those variables are set and
    the program's standard error (a trace) goes to a file of its own."""
    out = work / f"{tag}.json"
    samples = work / f"{tag}.samples.json"
    cmd = [str(ZELP_NS), str(build_dir / "bench" / "zelp_bench"), f"--benchmark_filter={filt}",
           f"--benchmark_out={out}", "--benchmark_out_format=json", f"--zelp_samples={samples}",
           *extra]
    if env is None:
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    else:
        with open(work / f"{tag}.stderr", "w") as err:
            res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=err, text=True,
                                 env=dict(os.environ, **env))
    (work / f"{tag}.log").write_text(res.stdout)
    if res.returncode != 0 or not out.exists():
        raise Failed(f"zelp_bench {tag} failed ({res.returncode}):\n{res.stdout[-3000:]}")
    data = json.loads(out.read_text())
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            raise Failed(f"zelp_bench {tag}: {b['name']}: {b.get('error_message')}")
    return data, (json.loads(samples.read_text()) if samples.exists() else {})


def base_name(name: str) -> str:
    return name.split("/iterations:")[0].split("/manual_time")[0]


def py_bench(build_dir: Path, work: Path, iterations: int) -> dict | None:
    try:
        import serial  # noqa: F401
    except ImportError:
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
        raise Failed(f"py_bench failed ({res.returncode}):\n{res.stdout[-3000:]}")
    return json.loads(out.read_text())


def kernel_bench(out_dir: Path, quick: bool, reuse: Path | None) -> dict | None:
    """The exchange and the presence cycles on the real /dev/ttyACM0 of the
    kernel test VM (library, by hand, libserialport), from
    bench/kernel/run-kernel-bench or from the JSON of an earlier run; None
    when this machine cannot boot the VM."""
    if reuse is not None:
        return json.loads(reuse.read_text())
    out = out_dir / "kernel.json"
    log("the exchange and the presence cycles on the real /dev/ttyACM0 in the kernel VM "
        "(boots qemu)")
    res = subprocess.run([str(REPO / "bench" / "kernel" / "run-kernel-bench"), "--out", str(out),
                          "--iterations", "300" if quick else "2000",
                          "--presence-cycles", "3" if quick else "20"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode == 77:
        log("kernel VM not available here: its rows are left out\n" + res.stdout[-1000:])
        return None
    if res.returncode != 0:
        raise Failed(f"run-kernel-bench failed ({res.returncode}):\n{res.stdout[-3000:]}")
    return json.loads(out.read_text())


def spread(ms: list[float], unit: str = "ms") -> str:
    """min / median / max of samples in ms, in ms or s."""
    s = sorted(ms)
    if not s:
        return "-"
    if unit == "s":
        return f"{s[0] / 1000:.2f} / {median(s) / 1000:.2f} / {s[-1] / 1000:.2f} s"
    return f"{fmt(s[0])} / {fmt(median(s))} / {fmt(s[-1])} ms"


def missed_text(missed: int, total: int) -> str:
    return f", {missed} of {total} missed" if missed else ""


def kernel_rows(k: dict) -> list[tuple[str, str, str, str]]:
    w = k["ways"]
    ours, hand, sp = (w[n]["median_us"] for n in ("zelp", "hand", "libserialport"))
    where = f"real /dev/ttyACM0 in the kernel VM, {k['vm_cpus']} CPUs under emulation"
    rows = [
        (f"raw exchange `ZELPSendCommand` on the {where}, median", fmt(ours, "µs"),
         f"{fmt(hand, 'µs')} (write/poll/read by hand)", ratio(ours, hand)),
        ("same exchange through libserialport (kernel VM), median", fmt(ours, "µs"),
         f"{fmt(sp, 'µs')} (`sp_blocking_write` + `sp_blocking_read`)", ratio(ours, sp)),
    ]
    return rows


def kernel_presence_rows(k: dict) -> list[tuple[str, str, str, str]]:
    """Unplug, plug-in and carrier drop latencies in the kernel VM, beside the
    listing-only design's figures."""
    rows: list[tuple[str, str, str, str]] = []
    p = (k.get("presence") or {}).get("figures")
    if not p:
        return rows
    cycles = k["presence"]["cycles"]
    lo = LISTING_ONLY

    def over(f: dict) -> str:
        # Runs before the carrier drops repeated in a cycle had no count of tries.
        n = f.get("tries", cycles)
        return f"min / median / max over {len(f['samples_ms'])} of {n}{missed_text(f['missed'], n)}"

    def row(key: str, label: str, base: str, base_ms: float | None) -> None:
        f = p[key]
        ms = f["samples_ms"]
        rows.append((f"{label} (kernel VM), {over(f)}", spread(ms),
                     f"{base} (listing-only design)",
                     ratio(median(ms), base_ms) if base_ms else "-"))

    row("udc_unbind_to_false", "unplug (UDC unbind) to false", lo["vm_unplug"],
        lo["vm_unplug_median_ms"])
    row("node_to_true", "plug-in (UDC bind): node appearance to true", lo["vm_plug_in"],
        lo["vm_plug_in_median_ms"])
    row("carrier_drop_to_false", "carrier drop (device side closes /dev/ttyGS0) to false",
        lo["vm_carrier"], None)
    f = p["carrier_back_to_true"]
    ms = f["samples_ms"]
    goal = CARRIER_RETURN_GOAL_MS
    met = bool(ms) and not f["missed"] and max(ms) <= goal
    rows.append((f"carrier's return: device side open again to true (kernel VM; goal: every one "
                 f"within {fmt(goal, 'ms')}), {over(f)}", spread(ms),
                 f"goal {fmt(goal, 'ms')}: {'met' if met else 'not met'} (ratio: max / goal); "
                 "the listing-only design never noticed the drop",
                 ratio(max(ms), goal) if ms else "-"))
    if "accessible_to_true" in p:
        f = p["accessible_to_true"]
        ms = f["samples_ms"]
        rows.append(("plug-in as an ordinary user: the kernel's node (root, 0600) made accessible "
                     f"to true (kernel VM; goal: at most {MADE_ACCESSIBLE_GOAL_MS:g} ms), {over(f)}",
                     spread(ms), f"{MADE_ACCESSIBLE_GOAL_MS:g} ms (goal; before: the next search "
                     "pass, 0.73 s later)", ratio(median(ms), MADE_ACCESSIBLE_GOAL_MS)))
    return rows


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
    ap.add_argument("--presence-cycles", type=int, help="cycles of each presence benchmark")
    ap.add_argument("--cpu-seconds", type=float)
    ap.add_argument("--kernel", action="store_true",
                    help="also run bench/kernel/run-kernel-bench in the kernel VM: the exchange "
                    "beside libserialport and the presence cycles (about 5 minutes)")
    ap.add_argument("--kernel-json", type=Path,
                    help="with --kernel: take the kernel VM figures from this earlier run")
    ap.add_argument("--keep-work", action="store_true", help="keep the work folder (logs, raw JSON)")
    ap.add_argument("--no-readme", action="store_true",
                    help="leave README.md alone (a full run into docs/bench rewrites its table)")
    args = ap.parse_args()

    problems, warnings = missing_dependencies(args.kernel and args.kernel_json is None,
                                              not args.no_build)
    for w in warnings:
        log(f"note: {w}")
    if problems:
        log("cannot run, missing:\n  " + "\n  ".join(problems))
        return EXIT_MISSING

    quick = args.quick
    out_dir = args.out or (args.build_dir / "report" if quick else REPO / "docs" / "bench")
    work = Path(tempfile.mkdtemp(prefix="zelp-bench-"))
    try:
        try:
            if not args.no_build:
                build(args.build_dir)
            out_dir.mkdir(parents=True, exist_ok=True)
            return measure(args, quick, out_dir, work)
        except Missing as e:
            log(f"cannot run: {e}")
            return EXIT_MISSING
        except (Failed, subprocess.CalledProcessError) as e:
            log(f"FAILED: {e}")
            if args.keep_work:
                log(f"the logs are in {work}")
            else:
                log("run again with --keep-work to keep the logs")
            return 1
    finally:
        if args.keep_work:
            log(f"work files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def measure(args: argparse.Namespace, quick: bool, out_dir: Path, work: Path) -> int:
    procs = args.unplug_processes or (2 if quick else 10)
    cycles = args.unplug_cycles or (2 if quick else 6)
    presence_cycles = args.presence_cycles or (2 if quick else 10)
    cpu_s = args.cpu_seconds or (3.0 if quick else 20.0)
    common = ["--zelp_quick"] if quick else []

    # 1. Exchanges, queries, connect and scans in one process.
    log("exchanges, queries, connect, scans")
    main_json, samples = bench(args.build_dir, work, "main", "^(exchange|reading|query|connect|select|scan)/",
                               common)
    results = {base_name(b["name"]): b for b in main_json["benchmarks"]}

    # 2. The same exchanges and queries with the trace off and on.
    trace: dict[str, dict] = {}
    for value in ("0", "1"):
        log(f"exchanges and queries with ZELP_DEBUG={value}")
        data, _ = bench(args.build_dir, work, f"trace{value}",
                        "^(exchange/paired|reading/paired|query/)", common,
                        env={"ZELP_DEBUG": value})
        trace[value] = {base_name(b["name"]): b for b in data["benchmarks"]}

    # 3. Unplug and presence cycles, in parallel processes.
    log(f"unplug detection ({procs} processes x {cycles} cycles) and presence "
        f"({presence_cycles} cycles each)")
    presence_filters = [f"^presence/replug_gap:{g}ms" for g in REPLUG_GAPS_MS] + \
        ["^presence/plug_while_searching", "^presence/made_accessible"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=procs + len(presence_filters)) as ex:
        futs = [ex.submit(bench, args.build_dir, work, f"unplug{i}", "^unplug/",
                          common + [f"--zelp_unplug_cycles={cycles}"]) for i in range(procs)]
        pfuts = [ex.submit(bench, args.build_dir, work, f"presence{i}", f,
                           common + [f"--zelp_presence_cycles={presence_cycles}"])
                 for i, f in enumerate(presence_filters)]
        unplug_runs = [f.result() for f in futs]
        presence_runs = [f.result() for f in pfuts]
    unplug_ms = [s / 1000.0 for _, smp in unplug_runs for s in smp.get("unplug/detection", [])]
    listing_ms = median([r["benchmarks"][0]["listing_median_ms"] for r, _ in unplug_runs])
    presence: dict[str, dict] = {}
    for data, smp in presence_runs:
        b = data["benchmarks"][0]
        presence[base_name(b["name"])] = {
            "missed": int(b.get("missed", 0)), "cycles": int(b.get("iterations", 0)),
            "samples_ms": {k: [x / 1000.0 for x in v] for k, v in smp.items()}}

    # 4. Processor time and resources, each in its own process, side by side.
    log(f"processor time ({cpu_s:g} s windows) and resources")
    cpu_names = ["cpu/idle_no_connection", "cpu/searching_no_device", "cpu/searching_by_hand",
                 "cpu/connected", "cpu/listings_by_hand", "resources/connected"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cpu_names)) as ex:
        futs = {n: ex.submit(bench, args.build_dir, work, n.replace("/", "_"), f"^{n}/",
                             common + [f"--zelp_cpu_seconds={cpu_s}"]) for n in cpu_names}
        for n, f in futs.items():
            data, _ = f.result()
            results[n] = data["benchmarks"][0]

    # 5. zelpd: fan-out latency and the daemon's processor time, alone (it
    # loads the machine with its clients), when it is built.
    if (args.build_dir / "tools" / "zelpd" / "zelpd").exists():
        log("zelpd: fan-out to 1 and 100 clients, processor time at 1, 10 and 100 watchers")
        data, _ = bench(args.build_dir, work, "zelpd", "^zelpd/",
                        common + [f"--zelp_cpu_seconds={cpu_s}"])
        results.update({base_name(b["name"]): b for b in data["benchmarks"]})
    else:
        log("zelpd is not built (nlohmann-json3-dev, libmicrohttpd-dev): its rows are left out")

    # 6. Python binding beside pyserial.
    log("python binding and pyserial")
    py = py_bench(args.build_dir, work, 300 if quick else 3000)

    # 7. The real kernel driver, beside libserialport, and its presence cycles.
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
        "presence": presence,
        "benchmarks": results,
        "trace": trace,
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
    if not quick and not args.no_readme and out_dir.resolve() == (REPO / "docs" / "bench").resolve():
        update_readme(table)
    return 0


README_BEGIN = "<!-- bench-table: written by bench/report.py -->"
README_END = "<!-- /bench-table -->"


def update_readme(table: str) -> None:
    """Puts the table between the README's markers."""
    readme = REPO / "README.md"
    text = readme.read_text()
    a, b = text.find(README_BEGIN), text.find(README_END)
    if a < 0 or b < a:
        log(f"README.md has no {README_BEGIN} ... {README_END} block: table not copied there")
        return
    readme.write_text(text[:a + len(README_BEGIN)] + "\n" + table + "\n" + text[b:])
    log("README.md: table replaced")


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
    if not b or a != a or b != b:
        return "-"
    r = a / b
    # Latencies now far below the old design's: two significant digits.
    return f"{r:.3f}" if r >= 0.01 or r == 0 else f"{r:.2g}"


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
    rows += trace_rows(r)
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
    for n in (2, 8, 16):
        ours = c(f"select/serial_devices:{n}/ZELPConnect", "median_ms")
        base = c(f"select/serial_devices:{n}/by_hand", "median_ms")
        rows.append((f"connect by serial number: `ZELPConnect(-1)` with the serial filter, the "
                     f"device last of {n} of ours, median", fmt(ours, "ms"),
                     f"{fmt(base, 'ms')} (the same {n} probes by hand)", ratio(ours, base)))
    rows += presence_rows(r)
    if r.get("kernel"):
        rows += kernel_presence_rows(r["kernel"])
    cpu = lambda n: c(n, "total_ms_per_min")  # noqa: E731
    lib = lambda n: c(n, "library_threads_ms_per_min")  # noqa: E731
    rows.append(("CPU while idle, no connection (own + children; in brackets the library's "
                 "threads alone)",
                 f"{fmt(cpu('cpu/idle_no_connection'), 'ms/min')} "
                 f"({fmt(lib('cpu/idle_no_connection'), 'ms/min')})",
                 "0 ms/min (blocked wait)", "-"))
    rows.append(("CPU while searching, no device (goal: at most 25.6 ms/min, the listing-only "
                 "design's)", fmt(cpu("cpu/searching_no_device"), "ms/min"),
                 f"{fmt(cpu('cpu/searching_by_hand'), 'ms/min')} (same search loop by hand)",
                 ratio(cpu("cpu/searching_no_device"), cpu("cpu/searching_by_hand"))))
    rows.append(("CPU while connected (the monitor looks at /dev in-process; the design "
                 "before ran a listing command)",
                 fmt(cpu("cpu/connected"), "ms/min"),
                 f"{fmt(cpu('cpu/listings_by_hand'), 'ms/min')} (the listing design's 3 listings "
                 "per 1.2 s, by hand)",
                 ratio(cpu("cpu/connected"), cpu("cpu/listings_by_hand"))))
    rows += zelpd_rows(c)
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


def zelpd_rows(c) -> list[tuple[str, str, str, str]]:
    """zelpd's fan-out latency to 100 clients beside one client, and its
    processor time at 10 and 100 watchers beside one watcher."""
    one, hundred = "zelpd/fanout_clients:1", "zelpd/fanout_clients:100"
    if c(hundred, "p50_us") != c(hundred, "p50_us"):  # nan: not run
        return []
    rows = [("zelpd fan-out: exchange's end to the last of 100 clients holding the READING, "
             "p50 / p99", f"{fmt(c(hundred, 'p50_us'), 'µs')} / {fmt(c(hundred, 'p99_us'), 'µs')}",
             f"{fmt(c(one, 'p50_us'), 'µs')} / {fmt(c(one, 'p99_us'), 'µs')} (one client)",
             ratio(c(hundred, "p50_us"), c(one, "p50_us")))]
    base = c("zelpd/cpu_watchers:1", "daemon_ms_per_min")
    for n in (1, 10, 100):
        ours = c(f"zelpd/cpu_watchers:{n}", "daemon_ms_per_min")
        rows.append((f"zelpd CPU with {n} watcher{'s' if n > 1 else ''}, a reading every 50 ms "
                     "(the daemon's process)", fmt(ours, "ms/min"),
                     f"{fmt(base, 'ms/min')} (1 watcher)" if n > 1 else "-",
                     ratio(ours, base) if n > 1 else "-"))
    return rows


def trace_rows(r: dict) -> list[tuple[str, str, str, str]]:
    """The exchanges and queries again with ZELP_DEBUG=0 and =1, each beside
    the same figure of the run without the variable.  Separate processes
    drift apart on a busy machine, so the ratio compares each figure's ratio
    to its floor in the same process (by hand, or the uncontended lock)."""
    rows: list[tuple[str, str, str, str]] = []
    b = r["benchmarks"]

    def get(d: dict, name: str, key: str) -> float:
        return float(d.get(name, {}).get(key, float("nan")))

    for value, what in (("0", "trace off (`ZELP_DEBUG=0`)"),
                        ("1", "trace on (`ZELP_DEBUG=1`), for information")):
        t = r.get("trace", {}).get(value)
        if not t:
            continue
        for fam, label in (("exchange/paired", "`ZELPSendCommand`"),
                           ("reading/paired", "`ZELPReadValue`")):
            ours, hand = get(t, fam, "zelp_median_us"), get(t, fam, "raw_median_us")
            base, base_hand = get(b, fam, "zelp_median_us"), get(b, fam, "raw_median_us")
            rows.append((f"{label} median, {what}", f"{fmt(ours, 'µs')} (by hand {fmt(hand, 'µs')})",
                         f"{fmt(base, 'µs')} (by hand {fmt(base_hand, 'µs')}) without the variable",
                         ratio(ours / hand, base / base_hand)))
        lock, base_lock = (get(d, "query/baseline_mutex_lock_unlock", "real_time") for d in (t, b))
        for q in ("ZELPGetDeviceInformation", "ZELPGetVersion"):
            ours, base = get(t, f"query/{q}", "real_time"), get(b, f"query/{q}", "real_time")
            rows.append((f"`{q}` per call, {what}", f"{fmt(ours, 'ns')} (lock {fmt(lock, 'ns')})",
                         f"{fmt(base, 'ns')} (lock {fmt(base_lock, 'ns')}) without the variable",
                         ratio(ours / lock, base / base_lock)))
    return rows


def presence_rows(r: dict) -> list[tuple[str, str, str, str]]:
    """Unplug and plug-in latencies on the virtual device, beside the
    listing-only design's figures."""
    rows: list[tuple[str, str, str, str]] = []
    lo = LISTING_ONLY
    u = r["unplug"]
    s = sorted(u["samples_ms"])
    if s:
        rows.append((f"unplug to false report, min / median / max over {len(s)} cycles",
                     spread(s, "s") if s[-1] >= 1000 else spread(s),
                     f"{lo['unplug']} (listing-only design; its bound "
                     f"{u['design_bound_ms'] / 1000:.3f} s = 2.7 s + 6 listings of "
                     f"{u['listing_median_ms']:.1f} ms)", ratio(median(s), lo["unplug_median_ms"])))
    p = r.get("presence", {})
    for gap in REPLUG_GAPS_MS:
        e = p.get(f"presence/replug_gap:{gap}ms")
        if not e:
            continue
        smp = e["samples_ms"]
        down = smp.get(f"presence/replug_gap{gap}ms/unplug_to_false", [])
        up = smp.get(f"presence/replug_gap{gap}ms/plug_to_true", [])
        n = e["cycles"]
        rows.append((f"re-plug on the same node {gap} ms after the unplug: unplug to false, "
                     f"min / median / max over {len(down)} of {n}{missed_text(e['missed'], n)}",
                     spread(down), lo["replug"] + " (listing-only design)", "-"))
        rows.append(("  the same re-plug: node appearance to true", spread(up), "", "-"))
    e = p.get("presence/plug_while_searching")
    if e:
        smp = e["samples_ms"].get("presence/plug_while_searching/node_to_true", [])
        n = e["cycles"]
        rows.append((f"plug-in while searching: node appearance to true, min / median / max over "
                     f"{len(smp)} of {n}{missed_text(e['missed'], n)}", spread(smp),
                     f"{lo['plug_in']} (listing-only design)",
                     ratio(median(smp), lo["plug_in_median_ms"])))
    e = p.get("presence/made_accessible")
    if e:
        smp = e["samples_ms"].get("presence/made_accessible/change_to_true", [])
        n = e["cycles"]
        rows.append(("plug-in as an ordinary user: node made accessible to true (goal: at most "
                     f"{MADE_ACCESSIBLE_GOAL_MS:g} ms), min / median / max over {len(smp)} of {n}"
                     f"{missed_text(e['missed'], n)}", spread(smp),
                     f"{MADE_ACCESSIBLE_GOAL_MS:g} ms (goal; before: the next search pass, up "
                     "to 1 s later)", ratio(median(smp), MADE_ACCESSIBLE_GOAL_MS)))
    return rows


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

    # Unplug detection beside the listing-only design's median.
    u = r["unplug"]
    if u["samples_ms"]:
        fig, ax = plt.subplots(figsize=(7, 4))
        s = u["samples_ms"]
        ax.hist(s, bins=25, color="tab:blue", alpha=0.8, label=f"{len(s)} cycles")
        ax.axvline(LISTING_ONLY["unplug_median_ms"], color="tab:red", ls="--",
                   label=f"listing-only design, median {LISTING_ONLY['unplug_median_ms']:.0f} ms")
        ax.axvline(median(s), color="k", ls=":", label=f"median {median(s):.1f} ms")
        ax.set_xlabel("node removal to the callback's false report (ms)")
        ax.set_ylabel("cycles")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(out / "unplug.png", dpi=100)
        plt.close(fig)

    # Every presence latency, on the virtual device and in the kernel VM; a
    # report that never came is written above its column.
    series: list[tuple[str, list[float], float | None, str]] = []
    series.append(("pty: unplug\nto false", u["samples_ms"], LISTING_ONLY["unplug_median_ms"], ""))
    p = r.get("presence", {})

    def missed(e: dict, n: int) -> str:
        return f"{e.get('missed', 0)} of {n}\nmissed" if e.get("missed") else ""

    for gap in REPLUG_GAPS_MS:
        e = p.get(f"presence/replug_gap:{gap}ms", {})
        smp = e.get("samples_ms", {})
        m = missed(e, e.get("cycles", 0))
        series.append((f"pty: re-plug {gap} ms\nunplug to false",
                       smp.get(f"presence/replug_gap{gap}ms/unplug_to_false", []), None, m))
        series.append((f"pty: re-plug {gap} ms\nnode to true",
                       smp.get(f"presence/replug_gap{gap}ms/plug_to_true", []), None, m))
    e = p.get("presence/plug_while_searching", {})
    series.append(("pty: plug-in while\nsearching, node to true",
                   e.get("samples_ms", {}).get("presence/plug_while_searching/node_to_true", []),
                   LISTING_ONLY["plug_in_median_ms"], missed(e, e.get("cycles", 0))))
    e = p.get("presence/made_accessible", {})
    series.append(("pty: ordinary user,\nmade accessible to true",
                   e.get("samples_ms", {}).get("presence/made_accessible/change_to_true", []),
                   MADE_ACCESSIBLE_GOAL_MS, missed(e, e.get("cycles", 0))))
    kpres = (r.get("kernel") or {}).get("presence") or {}
    kp = kpres.get("figures", {})
    for key, label, base in (("udc_unbind_to_false", "VM: unbind\nto false",
                              LISTING_ONLY["vm_unplug_median_ms"]),
                             ("node_to_true", "VM: node\nto true", LISTING_ONLY["vm_plug_in_median_ms"]),
                             ("carrier_drop_to_false", "VM: carrier drop\nto false", None),
                             ("carrier_back_to_true", "VM: carrier back\nto true", None),
                             ("accessible_to_true", "VM: ordinary user,\nmade accessible",
                              MADE_ACCESSIBLE_GOAL_MS)):
        if key in kp:
            series.append((label, kp[key]["samples_ms"], base,
                           missed(kp[key], kp[key].get("tries", kpres.get("cycles", 0)))))
    series = [x for x in series if x[1] or x[3]]
    if series:
        fig, ax = plt.subplots(figsize=(max(8, 1.1 * len(series)), 5))
        ax.boxplot([x[1] or [float("nan")] for x in series], showfliers=True)
        top = max([v for x in series for v in x[1]] + [x[2] or 0 for x in series] + [1.0])
        for i, (_, _, base, m) in enumerate(series, start=1):
            if base:
                ax.plot([i - 0.4, i + 0.4], [base, base], color="tab:red", ls="--")
            if m:
                ax.text(i, top * 1.3, m, ha="center", va="bottom", fontsize=7, color="tab:red")
        ax.plot([], [], color="tab:red", ls="--", label="listing-only design, median")
        ax.set_xticks(range(1, len(series) + 1), [x[0] for x in series], fontsize=7)
        ax.set_yscale("log")
        ax.set_ylim(top=top * 4)
        ax.set_ylabel("ms (log)")
        ax.set_title("presence: event to report")
        ax.legend(fontsize=8, loc="lower right")
        fig.tight_layout()
        fig.savefig(out / "presence.png", dpi=100)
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
