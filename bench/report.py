#!/usr/bin/python3
"""Builds and runs libzelp's benchmarks, writes the figures as JSON, draws
them as PNG plots and prints the Markdown table (figure, ours, baseline,
ratio; with --compare, an older commit's figure measured in the same run and
ours beside it).

    /usr/bin/python3 bench/report.py --kernel --compare 7988421
                                          # the README's table: everything, the
                                          # kernel VM included, beside 7988421
    /usr/bin/python3 bench/report.py      # full run, into docs/bench/ and
                                          # the README's table
    /usr/bin/python3 bench/report.py --quick    # smoke run (CI), into the build dir
    /usr/bin/python3 bench/report.py --kernel   # also the exchange on the real
                                                # /dev/ttyACM0 of the kernel VM,
                                                # beside libserialport

--compare REV exports that commit's tree from git (into the build folder),
builds its benchmarks with the same build type and runs every benchmark it
has beside ours, in --rounds rounds (default 3) that interleave the two
trees: each step runs for both, the tree that goes first alternating from
round to round, and each round runs its share of the cycles and iterations.
In the kernel VM both trees' programs run in the same boot, interleaved the
same way.  A figure the older commit cannot measure says "-" in its column;
one worse than the older commit's beyond the noise is marked (see
bench/compare.py for the rule).

Needs Debian's cmake, g++, libbenchmark-dev, python3-matplotlib and, for the
Python row, python3-serial; --kernel also needs qemu-system-x86,
busybox-static, kmod and libserialport-dev; --compare needs git.  Everything
is checked before anything is built: a missing dependency ends the run at
once with the packages to install and exit status 3.  Every benchmark runs
inside a private /dev (tools/vdev/zelp-ns); the unplug and presence cycles
run in several processes at once, each with its own private /dev, to keep
the wall time down.  The work folder (logs and raw JSON) is removed at the
end, unless --keep-work is given.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import glob
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import compare
import plots
import table

REPO = Path(__file__).resolve().parent.parent
ZELP_NS = REPO / "tools" / "vdev" / "zelp-ns"

# Design bound of unplug detection: the rest of the check under way (up to
# three listings), one 1.2 s pause and one failing check of three listings
# and three 0.5 s pauses: 2.7 s plus six listing times.
DESIGN_PAUSES_S = 1.2 + 3 * 0.5
DESIGN_LISTINGS = 6
# Rounds of a run with --compare, unless --rounds says otherwise.
COMPARE_ROUNDS = 3

# Where Debian's libbenchmark-dev puts its CMake package.
BENCHMARK_CMAKE = ("/usr/lib/*/cmake/benchmark/benchmarkConfig.cmake",
                   "/usr/lib/cmake/benchmark/benchmarkConfig.cmake",
                   "/usr/local/lib/cmake/benchmark/benchmarkConfig.cmake",
                   "/usr/local/lib/*/cmake/benchmark/benchmarkConfig.cmake")

# Exit status when a dependency is missing.
EXIT_MISSING = 3


STARTED = time.monotonic()


def log(msg: str) -> None:
    m, s = divmod(int(time.monotonic() - STARTED), 60)
    print(f"[bench {m}:{s:02d}] {msg}", file=sys.stderr, flush=True)


class Missing(Exception):
    """A dependency this run needs is not there."""


class Failed(Exception):
    """A benchmark program failed."""


def missing_dependencies(kernel: bool, build: bool,
                         compare_with: str | None) -> tuple[list[str], list[str]]:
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
    if compare_with:
        need(shutil.which("git") is not None, f"git, for --compare {compare_with} (apt-get install git)")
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


def build(source: Path, build_dir: Path, werror: bool = True) -> None:
    log(f"building {source} in {build_dir}")
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    run(["cmake", "-S", str(source), "-B", str(build_dir), *gen, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DZELP_BUILD_TESTS=OFF", f"-DZELP_WERROR={'ON' if werror else 'OFF'}"],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(build_dir), "--target", "zelp_bench", "zelp-vdev", "zelp"],
        stdout=subprocess.DEVNULL)
    if not (build_dir / "bench" / "zelp_bench").exists():
        raise Missing(f"zelp_bench was not built in {build_dir}: is libbenchmark-dev installed?")


@dataclass
class Tree:
    """A source tree whose benchmarks run: ours, or the older commit's."""
    name: str  # "ours", or the older commit's short hash
    root: Path
    build_dir: Path
    names: list[str] = field(default_factory=list)  # the benchmarks its zelp_bench has

    def list_benchmarks(self) -> None:
        program = self.build_dir / "bench" / "zelp_bench"
        if not program.exists():
            raise Missing(f"no {program}: run without --no-build")
        res = subprocess.run([str(program), "--benchmark_list_tests"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        if res.returncode != 0:
            raise Failed(f"zelp_bench of {self.name} cannot list its benchmarks:\n"
                         f"{res.stdout[-2000:]}")
        self.names = res.stdout.split()

    def has(self, job: "Job") -> bool:
        if job.python:
            return (self.root / "bench" / "py_bench.py").is_file() and \
                (self.root / "bindings" / "python" / "zelp").is_dir()
        pattern = re.compile(job.filt)
        return any(pattern.search(n) for n in self.names)


def bench(tree: Tree, work: Path, tag: str, filt: str, extra: list[str],
          env: dict[str, str] | None = None) -> tuple[dict, dict]:
    """Runs a tree's zelp_bench once inside its own private /dev; returns its
    Google Benchmark JSON and its samples.  With `env`, those variables are
    set and the program's standard error (a trace) goes to a file of its own."""
    out = work / f"{tag}.json"
    samples = work / f"{tag}.samples.json"
    cmd = [str(ZELP_NS), str(tree.build_dir / "bench" / "zelp_bench"), f"--benchmark_filter={filt}",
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


def py_bench(tree: Tree, work: Path, tag: str, iterations: int) -> dict:
    out = work / f"{tag}.samples.json"
    env = dict(os.environ, ZELP_LIBRARY=str(tree.build_dir / "src" / "libzelp.so.1"),
               PYTHONDONTWRITEBYTECODE="1")
    res = subprocess.run([str(tree.build_dir / "tools" / "vdev" / "zelp-vdev"), "--",
                          "/usr/bin/python3", str(tree.root / "bench" / "py_bench.py"),
                          "--iterations", str(iterations), "--out", str(out)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    (work / f"{tag}.log").write_text(res.stdout)
    if res.returncode != 0:
        raise Failed(f"py_bench {tag} failed ({res.returncode}):\n{res.stdout[-3000:]}")
    return json.loads(out.read_text())


@dataclass
class Job:
    """One benchmark process.  `args` gives its flags for a share of the
    run's length (1: all of it, 3: a third, for one of three rounds)."""
    tag: str
    kind: str  # how assemble() reads it: results, trace0, trace1, unplug, presence, python
    filt: str = ""
    args: Callable[[int], list[str]] = lambda share: []
    env: dict[str, str] | None = None
    python: bool = False

    def run(self, tree: Tree, work: Path, share: int, rnd: int):
        tag = f"{tree.name}.{rnd}.{self.tag}"
        if self.python:
            return py_bench(tree, work, tag, self.args(share)[0])
        return bench(tree, work, tag, self.filt, self.args(share), self.env)


def part(n: float, share: int, least: float = 1) -> float:
    """A round's share of a count or a length."""
    return max(least, n / share)


def plan(args: argparse.Namespace, quick: bool) -> list[tuple[str, list[Job]]]:
    """The steps of a run, in order; the jobs of one step run side by side."""
    procs = args.unplug_processes or (2 if quick else 10)
    cycles = args.unplug_cycles or (2 if quick else 6)
    presence_cycles = args.presence_cycles or (2 if quick else 10)
    cpu_s = args.cpu_seconds or (3.0 if quick else 20.0)
    iterations = 300 if quick else 3000
    common = ["--zelp_quick"] if quick else []

    def counts(flag: str, n: int) -> Callable[[int], list[str]]:
        return lambda share: common + [f"{flag}={math.ceil(part(n, share))}"]

    exchanges = counts("--zelp_exchange_iterations", iterations)
    cpu = lambda share: common + [f"--zelp_cpu_seconds={part(cpu_s, share, 0.5):g}"]  # noqa: E731
    presence_filters = [f"^presence/replug_gap:{g}ms" for g in table.REPLUG_GAPS_MS] + \
        ["^presence/plug_while_searching", "^presence/made_accessible"]
    cpu_names = ["cpu/idle_no_connection", "cpu/searching_no_device", "cpu/searching_by_hand",
                 "cpu/connected", "cpu/listings_by_hand", "resources/connected"]
    python_iterations = 300 if quick else 3000
    return [
        ("exchanges, queries, connect, scans",
         [Job("main", "results", "^(exchange|reading|query|connect|scan)/", exchanges)]),
        ("connect by serial number among 2, 8 and 16 devices",
         [Job("select", "results", "^select/", lambda share: common)]),
        *((f"exchanges and queries with ZELP_DEBUG={v}",
           [Job(f"trace{v}", f"trace{v}", "^(exchange/paired|reading/paired|query/)", exchanges,
                env={"ZELP_DEBUG": v})]) for v in ("0", "1")),
        (f"unplug detection ({procs} processes) and presence, in parallel",
         [Job(f"unplug{i}", "unplug", "^unplug/", counts("--zelp_unplug_cycles", cycles))
          for i in range(procs)] +
         [Job(f"presence{i}", "presence", f, counts("--zelp_presence_cycles", presence_cycles))
          for i, f in enumerate(presence_filters)]),
        (f"processor time ({cpu_s:g} s a state in all) and resources",
         [Job(n.replace("/", "_"), "results", f"^{n}/", cpu) for n in cpu_names]),
        # Alone: it loads the machine with its clients.
        ("zelpd: fan-out to 1, 10 and 100 clients, processor time at 1, 10 and 100 watchers",
         [Job("zelpd", "results", "^zelpd/", cpu)]),
        ("python binding and pyserial",
         [Job("python", "python", python=True,
              args=lambda share: [math.ceil(part(python_iterations, share))])]),
    ]


def measure_trees(trees: list[Tree], steps: list[tuple[str, list[Job]]], rounds: int,
                  work: Path) -> dict[str, list[dict]]:
    """Every step for every tree, in rounds: for each tree, one dict per round
    of {tag: (kind, output)}.  A job every tree has runs in each round for its
    share; one that some tree lacks runs once, whole, in the first round."""
    try:
        import serial  # noqa: F401
        pyserial = True
    except ImportError:
        pyserial = False
    out: dict[str, list[dict]] = {t.name: [{} for _ in range(rounds)] for t in trees}
    for rnd in range(rounds):
        order = trees if rnd % 2 == 0 else trees[::-1]
        for what, jobs in steps:
            for tree in order:
                todo = []
                for job in jobs:
                    if not tree.has(job) or (job.python and not pyserial):
                        continue
                    shared = all(t.has(job) for t in trees)
                    if shared or rnd == 0:
                        todo.append((job, rounds if shared else 1))
                if not todo:
                    continue
                where = f"round {rnd + 1}/{rounds}, " if rounds > 1 else ""
                log(f"{where}{tree.name}: {what}")
                with concurrent.futures.ThreadPoolExecutor(max_workers=len(todo)) as ex:
                    futs = {job.tag: (job.kind, ex.submit(job.run, tree, work, share, rnd))
                            for job, share in todo}
                    for tag, (kind, fut) in futs.items():
                        out[tree.name][rnd][tag] = (kind, fut.result())
    return out


def median(v) -> float:
    v = list(v)
    return statistics.median(v) if v else float("nan")


def merge_benchmarks(datas: list[dict]) -> dict[str, dict]:
    """Google Benchmark entries of several runs by name; a figure measured in
    several rounds is the median of the rounds' figures."""
    by: dict[str, list[dict]] = {}
    for d in datas:
        for b in d.get("benchmarks", []):
            by.setdefault(base_name(b["name"]), []).append(b)
    merged = {}
    for name, entries in by.items():
        m = dict(entries[0])
        for k, x in entries[0].items():
            if isinstance(x, (int, float)) and not isinstance(x, bool):
                m[k] = median(float(e[k]) for e in entries if k in e)
        merged[name] = m
    return merged


def pool_samples(samples: list[dict]) -> dict[str, list[float]]:
    pooled: dict[str, list[float]] = {}
    for s in samples:
        for k, v in s.items():
            pooled.setdefault(k, []).extend(v)
    return pooled


def assemble(runs: list[dict]) -> tuple[dict, dict, dict]:
    """One report from one or more rounds of one tree (samples pooled, other
    figures the median of the rounds'), with its samples and its Python
    samples."""
    outs = [(tag, kind, o) for run in runs for tag, (kind, o) in run.items()]

    def of(kind: str) -> list:
        return [o for _, k, o in outs if k == kind]

    results = merge_benchmarks([d for d, _ in of("results")])
    samples = pool_samples([s for _, s in of("results")])
    trace = {v: merge_benchmarks([d for d, _ in of(f"trace{v}")]) for v in ("0", "1")
             if of(f"trace{v}")}
    unplug = of("unplug")
    unplug_ms = [s / 1000.0 for _, smp in unplug for s in smp.get("unplug/detection", [])]
    listing_ms = median(d["benchmarks"][0]["listing_median_ms"] for d, _ in unplug)
    procs = max((sum(1 for k, _ in run.values() if k == "unplug") for run in runs), default=0)
    presence: dict[str, dict] = {}
    for data, smp in of("presence"):
        b = data["benchmarks"][0]
        e = presence.setdefault(base_name(b["name"]), {"missed": 0, "cycles": 0, "samples_ms": {}})
        e["missed"] += int(b.get("missed", 0))
        e["cycles"] += int(b.get("iterations", 0))
        for k, v in smp.items():
            e["samples_ms"].setdefault(k, []).extend(x / 1000.0 for x in v)
    py = pool_samples(of("python"))
    report = {
        "unplug": {"processes": procs, "cycles": len(unplug_ms), "samples_ms": unplug_ms,
                   "listing_median_ms": listing_ms,
                   "design_bound_ms": DESIGN_PAUSES_S * 1000 + DESIGN_LISTINGS * listing_ms},
        "presence": presence,
        "benchmarks": results,
        "trace": trace,
        "python_medians_us": {k: median(v) for k, v in py.items()},
        "sample_medians_us": {k: median(v) for k, v in samples.items()},
    }
    return report, samples, py


def kernel_bench(args: argparse.Namespace, out_dir: Path, quick: bool, rounds: int,
                 old: Tree | None) -> dict | None:
    """The exchange and the presence cycles on the real /dev/ttyACM0 of the
    kernel test VM (library, by hand, libserialport), from
    bench/kernel/run-kernel-bench (with the older tree's programs in the same
    boot) or from the JSON of an earlier run; None when this machine cannot
    boot the VM."""
    if args.kernel_json is not None:
        return json.loads(args.kernel_json.read_text())
    out = out_dir / "kernel.json"
    log("the exchange and the presence cycles on the real /dev/ttyACM0 in the kernel VM "
        f"(boots qemu){f', beside {old.name}' if old else ''}")
    iterations = args.kernel_iterations or (300 if quick else 2000)
    cycles = args.kernel_cycles if args.kernel_cycles is not None else (3 if quick else 20)
    cmd = [str(REPO / "bench" / "kernel" / "run-kernel-bench"), "--out", str(out),
           "--iterations", str(iterations), "--presence-cycles", str(cycles)]
    if old is not None:
        cmd += ["--rounds", str(rounds), "--compare-build", str(old.build_dir),
                "--compare-name", old.name]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode == 77:
        log("kernel VM not available here: its rows are left out\n" + res.stdout[-1000:])
        return None
    if res.returncode != 0:
        raise Failed(f"run-kernel-bench failed ({res.returncode}):\n{res.stdout[-3000:]}")
    return json.loads(out.read_text())


def plain(v):
    """`v` with every NaN or infinity as null, so that the JSON is strict."""
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return v


def kernel_record(k: dict) -> dict:
    """A kernel side as the report keeps it: no samples of the exchanges."""
    rec = {f: v for f, v in k.items() if f not in ("ways", "compare", "round_figures")}
    rec["ways"] = {n: {f: x for f, x in w.items() if f != "samples_us"}
                   for n, w in k["ways"].items()}
    return rec


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke run: few iterations, short windows")
    ap.add_argument("--build-dir", type=Path, default=REPO / "build" / "bench")
    ap.add_argument("--out", type=Path, help="where JSON and plots go (default docs/bench, "
                    "with --quick <build-dir>/report)")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--compare", metavar="REV",
                    help="also measure this older commit in the same run, beside ours")
    ap.add_argument("--rounds", type=int, help="rounds the two trees interleave in (default "
                    f"{COMPARE_ROUNDS} with --compare, else 1)")
    ap.add_argument("--unplug-processes", type=int, help="parallel unplug processes")
    ap.add_argument("--unplug-cycles", type=int, help="cycles per unplug process, in all rounds")
    ap.add_argument("--presence-cycles", type=int,
                    help="cycles of each presence benchmark, in all rounds")
    ap.add_argument("--cpu-seconds", type=float, help="window of each processor-time state, "
                    "in all rounds")
    ap.add_argument("--kernel", action="store_true",
                    help="also run bench/kernel/run-kernel-bench in the kernel VM: the exchange "
                    "beside libserialport and the presence cycles (about 10 minutes; twice as "
                    "long with --compare)")
    ap.add_argument("--kernel-iterations", type=int, help="with --kernel: exchanges of each way "
                    "(default 2000, 300 with --quick)")
    ap.add_argument("--kernel-cycles", type=int, help="with --kernel: presence cycles in the VM "
                    "(default 20, 3 with --quick; 0 leaves them out)")
    ap.add_argument("--kernel-json", type=Path,
                    help="with --kernel: take the kernel VM figures from this earlier run")
    ap.add_argument("--keep-work", action="store_true", help="keep the work folder (logs, raw JSON)")
    ap.add_argument("--no-readme", action="store_true",
                    help="leave README.md alone (a full run into docs/bench rewrites its table)")
    args = ap.parse_args()
    if args.rounds is not None and args.rounds < 1:
        ap.error("--rounds must be at least 1")

    problems, warnings = missing_dependencies(args.kernel and args.kernel_json is None,
                                              not args.no_build, args.compare)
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
            trees = [Tree("ours", REPO, args.build_dir)]
            if args.compare:
                full, short = compare.resolve(REPO, args.compare)
                where = args.build_dir / f"compare-{short}"
                log(f"the tree of {short} into {where / 'src'}")
                trees.append(Tree(short, compare.export(REPO, full, where / "src"),
                                  where / "build"))
            if not args.no_build:
                for t in trees:
                    # The older tree is built as it was, whatever this compiler warns of.
                    build(t.root, t.build_dir, werror=t.root == REPO)
            for t in trees:
                t.list_benchmarks()
            out_dir.mkdir(parents=True, exist_ok=True)
            return measure(args, quick, trees, out_dir, work)
        except compare.NoCommit as e:
            log(f"--compare: {e}")
            return 2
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


def command_line(args: argparse.Namespace, old: Tree | None) -> str:
    words = ["bench/report.py"]
    words += ["--quick"] if args.quick else []
    words += ["--kernel"] if args.kernel else []
    words += ["--compare", old.name] if old else []
    return " ".join(words)


def measure(args: argparse.Namespace, quick: bool, trees: list[Tree], out_dir: Path,
            work: Path) -> int:
    ours = trees[0]
    old = trees[1] if len(trees) > 1 else None
    rounds = args.rounds or (COMPARE_ROUNDS if old else 1)
    raw = measure_trees(trees, plan(args, quick), rounds, work)
    kern = kernel_bench(args, out_dir, quick, rounds, old) if args.kernel else None

    reports = {}
    for t in trees:
        rep, samples, py = assemble(raw[t.name])
        per_round = [assemble([r])[0] for r in raw[t.name]]
        k = kern if t is ours else (kern or {}).get("compare")
        if k:
            rep["kernel"] = kernel_record(k)
            for rnd, fig in zip(per_round, k.get("round_figures", [])):
                rnd["kernel"] = fig
        reports[t.name] = (rep, samples, py, per_round)
    report, samples, py, ours_rounds = reports[ours.name]
    main_ctx = next((o[0].get("context", {}) for tag, (kind, o) in raw[ours.name][0].items()
                     if tag == "main"), {})
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "quick": quick,
        "machine": {"nproc": os.cpu_count(), "platform": platform.platform(),
                    "cpu_mhz": main_ctx.get("mhz_per_cpu"), "load_avg": main_ctx.get("load_avg")},
        "commit": subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                                 stdout=subprocess.PIPE, text=True).stdout.strip(),
        "rounds": rounds,
    }
    report = {**meta, **report}
    head = f"Figures of `{command_line(args, old)}` on a machine with {os.cpu_count()} cores " \
           f"(nproc), commit {meta['commit']}, {meta['date']}"
    cmp = None
    if old is not None:
        old_report, _, _, old_rounds = reports[old.name]
        cmp = table.Compared(old.name, old_report, ours_rounds, old_rounds)
        head += f"; {old.name} measured in the same run, the two interleaved in {rounds} " \
                f"round{'s' if rounds > 1 else ''}"
    rows = table.rows(report)
    text = table.markdown(head + ".", rows, cmp)
    report["table_markdown"] = text
    if cmp is not None:
        report["compare"] = {"commit": old.name, **old_report}
        report["compared_rows"] = [
            {"key": row.key, "ours": row.value, "old": o.value if o else None,
             "ratio": v.ratio, "worse": v.worse, "why": v.why,
             "ours_rounds": table.round_values(ours_rounds).get(row.key, []),
             "old_rounds": table.round_values(old_rounds).get(row.key, [])}
            for row, o, v in table.judged(rows, cmp) if row.value == row.value]
    (out_dir / "results.json").write_text(json.dumps(plain(report), indent=1))
    (out_dir / "table.md").write_text(text + "\n")
    plots.plot(report, samples, py or None, out_dir)
    print(text)
    log(f"wrote {out_dir}/results.json, table.md and the plots")
    if not quick and not args.no_readme and out_dir.resolve() == (REPO / "docs" / "bench").resolve():
        update_readme(text)
    return 0


README_BEGIN = "<!-- bench-table: written by bench/report.py -->"
README_END = "<!-- /bench-table -->"


def update_readme(text: str) -> None:
    """Puts the table between the README's markers."""
    readme = REPO / "README.md"
    old = readme.read_text()
    a, b = old.find(README_BEGIN), old.find(README_END)
    if a < 0 or b < a:
        log(f"README.md has no {README_BEGIN} ... {README_END} block: table not copied there")
        return
    readme.write_text(old[:a + len(README_BEGIN)] + "\n" + text + "\n" + old[b:])
    log("README.md: table replaced")


if __name__ == "__main__":
    sys.exit(main())
