"""The rows of bench/report.py's table, from one report (the figures of one
tree, pooled over its rounds or of one round alone), and the Markdown table
with the older commit's column beside ours."""

from __future__ import annotations

import statistics
from dataclasses import dataclass

import compare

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
# The device counts of the connect-by-serial-number family.
SELECT_DEVICES = (2, 8, 16)
# The watcher counts of zelpd's family.
ZELPD_WATCHERS = (1, 10, 100)

NAN = float("nan")


@dataclass
class Row:
    key: str  # the same figure in every report, whatever its label says
    figure: str
    ours: str
    baseline: str
    ratio: str
    value: float = NAN  # the figure compared with the older commit's; lower is better
    missed: tuple[int, int] | None = None  # reports missed, reports waited for
    exact: bool = False  # a count: any increase is worse


def median(v: list[float]) -> float:
    return statistics.median(v) if v else NAN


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


def rows(r: dict) -> list[Row]:
    """Every row of one report."""
    b = r["benchmarks"]
    out: list[Row] = []

    def c(name: str, key: str) -> float:
        return float(b.get(name, {}).get(key, NAN))

    for fam, label, raw_label in (
        ("exchange/paired", "raw exchange `ZELPSendCommand` (5 B out, 64 B back), median",
         "write/poll/read by hand"),
        ("reading/paired", "`ZELPReadValue`, median", "write/poll/read by hand + decode"),
    ):
        ours, base = c(fam, "zelp_median_us"), c(fam, "raw_median_us")
        out.append(Row(fam, label, fmt(ours, "µs"), f"{fmt(base, 'µs')} ({raw_label})",
                       ratio(ours, base), ours))
    if r.get("kernel"):
        out += kernel_rows(r["kernel"])
    else:
        out.append(Row("kernel/libserialport", "same exchange through libserialport", "-",
                       "not measurable on a pty: `sp_get_port_by_name` fails (No such file or "
                       "directory); `--kernel` measures it in the kernel VM", "-"))
    py = r.get("python_medians_us") or {}
    if py:
        ours, base = py["python/zelp.read_value"], py["python/pyserial"]
        out.append(Row("python", "Python `zelp.Device.read_value()`, median", fmt(ours, "µs"),
                       f"{fmt(base, 'µs')} (pyserial write + read)", ratio(ours, base), ours))
        out.append(Row("python/floor", "  (Python os.write/poll/os.read, the floor)", "",
                       fmt(py["python/os_write_poll_read"], "µs"), ""))
    lock_ns = c("query/baseline_mutex_lock_unlock", "real_time")
    for q in ("ZELPGetDeviceInformation", "ZELPGetSerialNumber", "ZELPGetHWInformation",
              "ZELPGetVersion"):
        t = c(f"query/{q}", "real_time")
        out.append(Row(f"query/{q}", f"`{q}` per call", fmt(t, "ns"),
                       f"{fmt(lock_ns, 'ns')} (uncontended lock)", ratio(t, lock_ns), t))
    out += trace_rows(r)
    for case, label in (
        ("node0", "scan: device on node 0"),
        ("node5_after_5_silent", "scan: device on node 5 after 5 silent nodes"),
        ("node127_after_127_absent", "scan: device on node 127 after 127 absent nodes"),
        ("no_device", "scan: no device (`FindDevice(-1)`)"),
    ):
        ours = c(f"scan/{case}/FindDevice", "median_ms")
        base = c(f"scan/{case}/by_hand", "median_ms")
        out.append(Row(f"scan/{case}", label, fmt(ours, "ms"),
                       f"{fmt(base, 'ms')} (same probes by hand)", ratio(ours, base), ours))
    ours = c("connect/ZELPConnect_node0", "median_ms")
    base = c("connect/by_hand_open_identity", "median_ms")
    out.append(Row("connect", "connect: `ZELPConnect(0)` to the true report, median",
                   fmt(ours, "ms"), f"{fmt(base, 'ms')} (open + line set-up + identity by hand)",
                   ratio(ours, base), ours))
    out += select_rows(c)
    out += presence_rows(r)
    if r.get("kernel"):
        out += kernel_presence_rows(r["kernel"])
    out += cpu_rows(c)
    out += zelpd_rows(c)
    rc, ri = c("resources/connected", "rss_kib_connected"), c("resources/connected", "rss_kib_idle")
    out.append(Row("rss", "resident memory while connected", fmt(rc, "KiB"),
                   f"{fmt(ri, 'KiB')} (same process, loaded, idle)", ratio(rc, ri), rc))
    tc, ti = c("resources/connected", "threads_connected"), c("resources/connected", "threads_idle")
    out.append(Row("threads", "threads while connected", fmt(tc) if tc != tc else f"{tc:.0f}",
                   f"{ti:.0f} (loaded, idle)", ratio(tc, ti), tc, exact=True))
    return out


def kernel_rows(k: dict) -> list[Row]:
    w = k["ways"]
    ours, hand, sp = (w[n]["median_us"] for n in ("zelp", "hand", "libserialport"))
    where = f"real /dev/ttyACM0 in the kernel VM, {k['vm_cpus']} CPUs under emulation"
    return [
        Row("kernel/exchange", f"raw exchange `ZELPSendCommand` on the {where}, median",
            fmt(ours, "µs"), f"{fmt(hand, 'µs')} (write/poll/read by hand)", ratio(ours, hand),
            ours),
        Row("kernel/libserialport", "same exchange through libserialport (kernel VM), median",
            fmt(ours, "µs"), f"{fmt(sp, 'µs')} (`sp_blocking_write` + `sp_blocking_read`)",
            ratio(ours, sp), ours),
    ]


def kernel_presence_rows(k: dict) -> list[Row]:
    """Unplug, plug-in and carrier drop latencies in the kernel VM, beside the
    listing-only design's figures."""
    out: list[Row] = []
    p = (k.get("presence") or {}).get("figures")
    if not p:
        return out
    cycles = k["presence"]["cycles"]
    lo = LISTING_ONLY

    def tries(f: dict) -> int:
        # Runs before the carrier drops repeated in a cycle had no count of tries.
        return f.get("tries", cycles)

    def over(f: dict) -> str:
        n = tries(f)
        return f"min / median / max over {len(f['samples_ms'])} of {n}{missed_text(f['missed'], n)}"

    def row(key: str, label: str, ours: str, base: str, rat: str) -> None:
        f = p[key]
        out.append(Row(f"kernel/{key}", label, ours, base, rat, median(f["samples_ms"]),
                       (f["missed"], tries(f))))

    for key, label, base, base_ms in (
        ("udc_unbind_to_false", "unplug (UDC unbind) to false", lo["vm_unplug"],
         lo["vm_unplug_median_ms"]),
        ("node_to_true", "plug-in (UDC bind): node appearance to true", lo["vm_plug_in"],
         lo["vm_plug_in_median_ms"]),
        ("carrier_drop_to_false", "carrier drop (device side closes /dev/ttyGS0) to false",
         lo["vm_carrier"], None),
    ):
        ms = p[key]["samples_ms"]
        row(key, f"{label} (kernel VM), {over(p[key])}", spread(ms),
            f"{base} (listing-only design)", ratio(median(ms), base_ms) if base_ms else "-")
    f = p["carrier_back_to_true"]
    ms = f["samples_ms"]
    goal = CARRIER_RETURN_GOAL_MS
    met = bool(ms) and not f["missed"] and max(ms) <= goal
    row("carrier_back_to_true",
        f"carrier's return: device side open again to true (kernel VM; goal: every one within "
        f"{fmt(goal, 'ms')}), {over(f)}", spread(ms),
        f"goal {fmt(goal, 'ms')}: {'met' if met else 'not met'} (ratio: max / goal); the "
        "listing-only design never noticed the drop", ratio(max(ms), goal) if ms else "-")
    if "accessible_to_true" in p:
        ms = p["accessible_to_true"]["samples_ms"]
        row("accessible_to_true",
            "plug-in as an ordinary user: the kernel's node (root, 0600) made accessible to "
            f"true (kernel VM; goal: at most {MADE_ACCESSIBLE_GOAL_MS:g} ms), "
            f"{over(p['accessible_to_true'])}", spread(ms),
            f"{MADE_ACCESSIBLE_GOAL_MS:g} ms (goal; before: the next search pass, 0.73 s later)",
            ratio(median(ms), MADE_ACCESSIBLE_GOAL_MS))
    return out


def select_rows(c) -> list[Row]:
    """Connect by serial number with 2, 8 and 16 of our devices present, the
    wanted one last, beside the same probes by hand (family select/)."""
    out: list[Row] = []
    for n in SELECT_DEVICES:
        ours = c(f"select/serial_devices:{n}/ZELPConnect", "median_ms")
        base = c(f"select/serial_devices:{n}/by_hand", "median_ms")
        label = (f"connect by serial number: `ZELPConnect(-1)` with the serial filter, the device "
                 f"last of {n} of ours, median")
        if ours != ours:
            out.append(Row(f"select/{n}", label, "-",
                           "not measured: this build has no select/serial_devices family", "-"))
            continue
        out.append(Row(f"select/{n}", label, fmt(ours, "ms"),
                       f"{fmt(base, 'ms')} (the same {n} probes by hand)", ratio(ours, base), ours))
    return out


def cpu_rows(c) -> list[Row]:
    cpu = lambda n: c(n, "total_ms_per_min")  # noqa: E731
    lib = lambda n: c(n, "library_threads_ms_per_min")  # noqa: E731
    idle, search, conn = (cpu(f"cpu/{n}") for n in ("idle_no_connection", "searching_no_device",
                                                     "connected"))
    by_hand, listings = cpu("cpu/searching_by_hand"), cpu("cpu/listings_by_hand")
    return [
        Row("cpu/idle", "CPU while idle, no connection (own + children; in brackets the "
            "library's threads alone)",
            f"{fmt(idle, 'ms/min')} ({fmt(lib('cpu/idle_no_connection'), 'ms/min')})",
            "0 ms/min (blocked wait)", "-", idle),
        Row("cpu/searching", "CPU while searching, no device (goal: at most 25.6 ms/min, the "
            "listing-only design's)", fmt(search, "ms/min"),
            f"{fmt(by_hand, 'ms/min')} (same search loop by hand)", ratio(search, by_hand), search),
        Row("cpu/connected", "CPU while connected (the monitor looks at /dev in-process; the "
            "design before ran a listing command)", fmt(conn, "ms/min"),
            f"{fmt(listings, 'ms/min')} (the listing design's 3 listings per 1.2 s, by hand)",
            ratio(conn, listings), conn),
    ]


def zelpd_rows(c) -> list[Row]:
    """zelpd's fan-out latency at 1, 10 and 100 watching clients, its
    processor time at each, and what one more watcher costs."""
    if c("zelpd/cpu_watchers:1", "daemon_ms_per_min") != \
            c("zelpd/cpu_watchers:1", "daemon_ms_per_min"):  # nan: not run
        return []
    out: list[Row] = []
    one = "zelpd/fanout_clients:1"
    for n in ZELPD_WATCHERS:
        f = f"zelpd/fanout_clients:{n}"
        p50, p99 = c(f, "p50_us"), c(f, "p99_us")
        if p50 != p50:
            continue
        who = "the one client" if n == 1 else f"the last of {n} clients"
        out.append(Row(f"zelpd/fanout/{n}", f"zelpd fan-out: exchange's end to {who} holding "
                       "the READING, p50 / p99", f"{fmt(p50, 'µs')} / {fmt(p99, 'µs')}",
                       f"{fmt(c(one, 'p50_us'), 'µs')} / {fmt(c(one, 'p99_us'), 'µs')} (one "
                       "client)" if n > 1 else "-",
                       ratio(p50, c(one, "p50_us")) if n > 1 else "-", p50))
    cpu = {n: c(f"zelpd/cpu_watchers:{n}", "daemon_ms_per_min") for n in ZELPD_WATCHERS}
    for n in ZELPD_WATCHERS:
        out.append(Row(f"zelpd/cpu/{n}", f"zelpd CPU with {n} watcher{'s' if n > 1 else ''}, a "
                       "reading every 50 ms (the daemon's process)", fmt(cpu[n], "ms/min"),
                       f"{fmt(cpu[1], 'ms/min')} (1 watcher)" if n > 1 else "-",
                       ratio(cpu[n], cpu[1]) if n > 1 else "-", cpu[n]))
    lo, hi = ZELPD_WATCHERS[0], ZELPD_WATCHERS[-1]
    per, per_first = ((cpu[m] - cpu[lo]) / (m - lo) for m in (hi, ZELPD_WATCHERS[1]))
    out.append(Row("zelpd/cpu_per_watcher", f"zelpd CPU per watcher: what each watcher adds, "
                   f"(CPU at {hi} watchers - CPU at {lo}) / {hi - lo}", fmt(per, "ms/min"),
                   f"{fmt(per_first, 'ms/min')} (the same from {lo} to {ZELPD_WATCHERS[1]} "
                   "watchers)", ratio(per, per_first), per))
    return out


def trace_rows(r: dict) -> list[Row]:
    """The exchanges and queries again with ZELP_DEBUG=0 and =1, each beside
    the same figure of the run without the variable.  Separate processes
    drift apart on a busy machine, so the ratio compares each figure's ratio
    to its floor in the same process (by hand, or the uncontended lock)."""
    out: list[Row] = []
    b = r["benchmarks"]

    def get(d: dict, name: str, key: str) -> float:
        return float(d.get(name, {}).get(key, NAN))

    for value, what in (("0", "trace off (`ZELP_DEBUG=0`)"),
                        ("1", "trace on (`ZELP_DEBUG=1`), for information")):
        t = r.get("trace", {}).get(value)
        if not t:
            continue
        for fam, label in (("exchange/paired", "`ZELPSendCommand`"),
                           ("reading/paired", "`ZELPReadValue`")):
            ours, hand = get(t, fam, "zelp_median_us"), get(t, fam, "raw_median_us")
            base, base_hand = get(b, fam, "zelp_median_us"), get(b, fam, "raw_median_us")
            out.append(Row(f"trace{value}/{fam}", f"{label} median, {what}",
                           f"{fmt(ours, 'µs')} (by hand {fmt(hand, 'µs')})",
                           f"{fmt(base, 'µs')} (by hand {fmt(base_hand, 'µs')}) without the "
                           "variable", ratio(ours / hand, base / base_hand), ours))
        lock, base_lock = (get(d, "query/baseline_mutex_lock_unlock", "real_time") for d in (t, b))
        for q in ("ZELPGetDeviceInformation", "ZELPGetVersion"):
            ours, base = get(t, f"query/{q}", "real_time"), get(b, f"query/{q}", "real_time")
            out.append(Row(f"trace{value}/query/{q}", f"`{q}` per call, {what}",
                           f"{fmt(ours, 'ns')} (lock {fmt(lock, 'ns')})",
                           f"{fmt(base, 'ns')} (lock {fmt(base_lock, 'ns')}) without the variable",
                           ratio(ours / lock, base / base_lock), ours))
    return out


def presence_rows(r: dict) -> list[Row]:
    """Unplug and plug-in latencies on the virtual device, beside the
    listing-only design's figures."""
    out: list[Row] = []
    lo = LISTING_ONLY
    u = r["unplug"]
    s = sorted(u["samples_ms"])
    if s:
        out.append(Row("unplug", f"unplug to false report, min / median / max over {len(s)} "
                       "cycles", spread(s, "s") if s[-1] >= 1000 else spread(s),
                       f"{lo['unplug']} (listing-only design; its bound "
                       f"{u['design_bound_ms'] / 1000:.3f} s = 2.7 s + 6 listings of "
                       f"{u['listing_median_ms']:.1f} ms)",
                       ratio(median(s), lo["unplug_median_ms"]), median(s)))
    p = r.get("presence", {})

    def over(smp: list[float], e: dict) -> str:
        n = e["cycles"]
        return f"min / median / max over {len(smp)} of {n}{missed_text(e['missed'], n)}"

    for gap in REPLUG_GAPS_MS:
        e = p.get(f"presence/replug_gap:{gap}ms")
        if not e:
            continue
        smp = e["samples_ms"]
        down = smp.get(f"presence/replug_gap{gap}ms/unplug_to_false", [])
        up = smp.get(f"presence/replug_gap{gap}ms/plug_to_true", [])
        missed = (e["missed"], e["cycles"])
        out.append(Row(f"replug/{gap}/down", f"re-plug on the same node {gap} ms after the "
                       f"unplug: unplug to false, {over(down, e)}", spread(down),
                       lo["replug"] + " (listing-only design)", "-", median(down), missed))
        out.append(Row(f"replug/{gap}/up", "  the same re-plug: node appearance to true",
                       spread(up), "", "-", median(up), missed))
    e = p.get("presence/plug_while_searching")
    if e:
        smp = e["samples_ms"].get("presence/plug_while_searching/node_to_true", [])
        out.append(Row("plug_while_searching", "plug-in while searching: node appearance to "
                       f"true, {over(smp, e)}", spread(smp),
                       f"{lo['plug_in']} (listing-only design)",
                       ratio(median(smp), lo["plug_in_median_ms"]), median(smp),
                       (e["missed"], e["cycles"])))
    e = p.get("presence/made_accessible")
    if e:
        smp = e["samples_ms"].get("presence/made_accessible/change_to_true", [])
        out.append(Row("made_accessible", "plug-in as an ordinary user: node made accessible to "
                       f"true (goal: at most {MADE_ACCESSIBLE_GOAL_MS:g} ms), {over(smp, e)}",
                       spread(smp), f"{MADE_ACCESSIBLE_GOAL_MS:g} ms (goal; before: the next "
                       "search pass, up to 1 s later)",
                       ratio(median(smp), MADE_ACCESSIBLE_GOAL_MS), median(smp),
                       (e["missed"], e["cycles"])))
    return out


@dataclass
class Compared:
    """The older commit's side of the table: its pooled report and every
    round's report of both sides."""
    name: str
    report: dict
    ours_rounds: list[dict]
    old_rounds: list[dict]


def round_values(reports: list[dict]) -> dict[str, list[float]]:
    """Each row's compared figure in each round (rows a round did not measure
    left out)."""
    values: dict[str, list[float]] = {}
    for rep in reports:
        for row in rows(rep):
            if row.value == row.value:
                values.setdefault(row.key, []).append(row.value)
    return values


def judged(ours_rows: list[Row], cmp: Compared) -> list[tuple[Row, Row | None, compare.Verdict]]:
    old = {row.key: row for row in rows(cmp.report)}
    ours_rv, old_rv = round_values(cmp.ours_rounds), round_values(cmp.old_rounds)
    out = []
    for row in ours_rows:
        o = old.get(row.key)
        if o is None or o.value != o.value or row.value != row.value:
            out.append((row, o, compare.Verdict(NAN, False, "")))
            continue
        out.append((row, o, compare.judge(row.value, o.value, ours_rv.get(row.key, []),
                                          old_rv.get(row.key, []), row.exact, row.missed,
                                          o.missed)))
    return out


def markdown(head: str, ours_rows: list[Row], cmp: Compared | None) -> str:
    if cmp is None:
        lines = [head, "", "| figure | ours | baseline | ratio |", "|---|---|---|---|"]
        lines += [f"| {r.figure} | {r.ours} | {r.baseline} | {r.ratio} |" for r in ours_rows]
        return "\n".join(lines)
    lines = [head, "", f"| figure | ours | baseline | ratio | {cmp.name}, same run | "
             f"ours / {cmp.name} |", "|---|---|---|---|---|---|"]
    worse = []
    for row, old, v in judged(ours_rows, cmp):
        if v.ratio == v.ratio:
            against = f"**{ratio(v.ratio, 1)} worse** ({v.why})" if v.worse else ratio(v.ratio, 1)
        else:
            against = "" if row.value != row.value else "-"
        if v.worse:
            worse.append(row.key)
        old_text = old.ours if old is not None else ("-" if row.value == row.value else "")
        lines.append(f"| {row.figure} | {row.ours} | {row.baseline} | {row.ratio} | {old_text} | "
                     f"{against} |")
    lines += ["", f"Worse than {cmp.name} beyond the noise: "
              + (f"{len(worse)} row{'s' if len(worse) > 1 else ''}, marked." if worse else "none.")
              + f" A row is marked worse when every round of ours is worse than every round of "
              f"{cmp.name} and ours is more than {compare.NOISE_FLOOR:.0%} above it (a count: by "
              "any amount), or when ours missed a larger share of its reports; \"-\": "
              f"{cmp.name} cannot measure it."]
    return "\n".join(lines)
