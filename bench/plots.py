"""The plots of bench/report.py: exchange distributions, unplug detection,
every presence latency, processor time, scans and connect, and the Python
binding, from the figures of our tree."""

from __future__ import annotations

from pathlib import Path

from table import LISTING_ONLY, MADE_ACCESSIBLE_GOAL_MS, REPLUG_GAPS_MS, median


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
