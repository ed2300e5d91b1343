"""The rules of bench/report.py's comparison with an older commit: when a
figure counts as worse, how rounds are scheduled and pooled, and how the
kernel VM's rounds are merged.  No benchmark runs here."""

from __future__ import annotations

import json
import math
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path[:0] = [str(BENCH), str(BENCH / "kernel")]

import compare  # noqa: E402
import kernel_json  # noqa: E402
import report  # noqa: E402
import table  # noqa: E402

NAN = float("nan")


@pytest.mark.parametrize("ours, old, ours_rounds, old_rounds, kw, worse, why", [
    # every round apart and beyond the floor
    (110, 100, [108, 110, 112], [99, 100, 101], {}, True, "higher in every round"),
    # beyond the floor, but one round of ours is as good as one of theirs
    (110, 100, [99.5, 110, 130], [95, 100, 101], {}, False, ""),
    # rounds apart, within the floor
    (104, 100, [103.5, 104, 104.5], [99, 100, 101], {}, False, ""),
    # better
    (90, 100, [89, 90, 91], [99, 100, 101], {}, False, ""),
    # a single round each: the floor alone decides
    (106, 100, [], [], {}, True, "higher in every round"),
    # a count: one more is worse, the same is not
    (4, 3, [4, 4, 4], [3, 3, 3], {"exact": True}, True, "higher in every round"),
    (3, 3, [3, 3, 3], [3, 3, 3], {"exact": True}, False, ""),
    # a figure of zero before
    (0.5, 0, [0.5], [0], {}, True, "higher in every round"),
    # as fast, but more reports missed: worse
    (100, 100, [100], [100], {"ours_missed": (1, 10), "old_missed": (0, 10)}, True,
     "more reports missed"),
    # a smaller share missed over more tries: not worse
    (100, 100, [100], [100], {"ours_missed": (1, 30), "old_missed": (1, 10)}, False, ""),
])
def test_judge(ours, old, ours_rounds, old_rounds, kw, worse, why):
    v = compare.judge(ours, old, ours_rounds, old_rounds, **kw)
    assert (v.worse, v.why) == (worse, why)


def test_judge_unknown_figure_is_never_worse():
    for ours, old in ((NAN, 1.0), (1.0, NAN)):
        v = compare.judge(ours, old, [], [])
        assert not v.worse and math.isnan(v.ratio)


def mini_report(exchange_us: float, threads: float, select: bool) -> dict:
    """A report with just enough figures for a few rows."""
    b = {"exchange/paired": {"zelp_median_us": exchange_us, "raw_median_us": 100.0},
         "resources/connected": {"threads_connected": threads, "threads_idle": 2.0}}
    if select:
        b |= {f"select/serial_devices:{n}/{w}": {"median_ms": 1.0}
              for n in table.SELECT_DEVICES for w in ("ZELPConnect", "by_hand")}
    return {"benchmarks": b, "unplug": {"samples_ms": []}}


def test_markdown_marks_worse_rows_and_what_the_older_commit_lacks():
    ours = [mini_report(us, 4, True) for us in (130, 131, 132)]
    old = [mini_report(us, 3, False) for us in (100, 101, 102)]
    cmp = table.Compared("abc1234", old[1], ours, old)
    text = table.markdown("head.", table.rows(ours[1]), cmp)
    line = {ln.split(" | ")[0][2:]: ln for ln in text.splitlines() if ln.startswith("| ")}
    assert "| 101 µs | **1.297 worse** (higher in every round) |" in \
        line["raw exchange `ZELPSendCommand` (5 B out, 64 B back), median"]
    assert "| 3 | **1.333 worse** (higher in every round) |" in line["threads while connected"]
    select = [ln for k, ln in line.items() if k.startswith("connect by serial number")]
    assert len(select) == 3 and all(ln.endswith("| - | - |") for ln in select)
    assert "Worse than abc1234 beyond the noise: 2 rows, marked." in text


def test_measure_trees_interleaves_shared_jobs_and_runs_the_others_once(monkeypatch):
    calls = []

    def fake_run(job, tree, work, share, rnd):
        calls.append((rnd, tree.name, job.tag, share))
        return {"share": share}

    monkeypatch.setattr(report.Job, "run", fake_run)
    both = report.Job("both", "results", "^both/")
    new = report.Job("new", "results", "^new/")
    ours = report.Tree("ours", BENCH, BENCH, names=["both/x", "new/y"])
    old = report.Tree("old", BENCH, BENCH, names=["both/x"])
    out = report.measure_trees([ours, old], [("s1", [both]), ("s2", [new])], 3, Path("."))
    assert calls == [
        (0, "ours", "both", 3), (0, "old", "both", 3), (0, "ours", "new", 1),
        (1, "old", "both", 3), (1, "ours", "both", 3),
        (2, "ours", "both", 3), (2, "old", "both", 3),
    ]
    assert set(out["old"][0]) == {"both"} and set(out["ours"][1]) == {"both"}


def gb(name: str, **counters) -> dict:
    return {"benchmarks": [{"name": f"{name}/iterations:2/manual_time", **counters}]}


def test_assemble_pools_samples_and_takes_the_median_of_the_rounds():
    rounds = [
        {"main": ("results", (gb("connect/x", median_ms=m), {"connect/x": [m * 1000]})),
         "unplug0": ("unplug", (gb("unplug/detection", listing_median_ms=2.0),
                                {"unplug/detection": [u * 1000]})),
         "presence0": ("presence", (gb("presence/plug_while_searching", missed=miss, iterations=2),
                                    {"presence/plug_while_searching/node_to_true": [p * 1000]}))}
        for m, u, miss, p in ((1.0, 0.4, 0, 10.0), (3.0, 0.5, 1, 11.0), (2.0, 0.6, 0, 12.0))]
    rep, samples, _ = report.assemble(rounds)
    assert rep["benchmarks"]["connect/x"]["median_ms"] == 2.0
    assert samples["connect/x"] == [1000.0, 3000.0, 2000.0]
    assert rep["unplug"]["samples_ms"] == [0.4, 0.5, 0.6] and rep["unplug"]["processes"] == 1
    e = rep["presence"]["presence/plug_while_searching"]
    assert (e["missed"], e["cycles"]) == (1, 6)
    assert e["samples_ms"]["presence/plug_while_searching/node_to_true"] == [10.0, 11.0, 12.0]


def way(samples: list[float]) -> dict:
    return {"label": "x", "failures": 0, "median_us": kernel_json.percentile(samples, 0.5),
            "samples_us": samples}


def kernel_run(zelp: list[float], hand: list[float]) -> dict:
    return {"node": "/dev/ttyACM0", "vm_cpus": 2, "iterations": len(zelp), "warmup": 30,
            "connect_ms": 20.0, "run_s": 1.0, "bad_replies": 0,
            "ways": {"zelp": way(zelp), "hand": way(hand), "libserialport": way(hand)}}


def test_kernel_rounds_pool_and_an_older_presence_format_counts_one_try_a_cycle(tmp_path):
    for side, rnd, zelp in (("ours", 0, [1.0, 2.0]), ("ours", 1, [3.0, 4.0, 5.0]),
                            ("old", 0, [6.0]), ("old", 1, [8.0])):
        (tmp_path / f"bench-{side}-{rnd}.json").write_text(json.dumps(kernel_run(zelp, [1.0])))
    for rnd, samples in ((0, [10.0, 20.0]), (1, [30.0])):
        (tmp_path / f"presence-ours-{rnd}.json").write_text(json.dumps(
            {"cycles": 1, "figures": {"carrier_back_to_true": {
                "tries": 3, "missed": 3 - len(samples), "samples_ms": samples}}}))
        # Before the repeated carrier drops: no count of tries.
        (tmp_path / f"presence-old-{rnd}.json").write_text(json.dumps(
            {"cycles": 2, "figures": {"carrier_back_to_true": {"missed": 0,
                                                                "samples_ms": [1000.0, 1001.0]}}}))
    out = tmp_path / "kernel.json"
    sys.argv = ["kernel_json", "--results", str(tmp_path), "--rounds", "2", "--out", str(out),
                "--nproc", "2", "--commit", "new", "--compare-name", "old"]
    assert kernel_json.main() == 0
    k = json.loads(out.read_text())
    assert k["ways"]["zelp"]["samples_us"] == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert k["ways"]["zelp"]["median_us"] == 3.0 and k["iterations"] == 5
    assert k["ratio_median_zelp_hand"] == 3.0
    f = k["presence"]["figures"]["carrier_back_to_true"]
    assert (f["tries"], f["missed"], f["samples_ms"]) == (6, 3, [10.0, 20.0, 30.0])
    old = k["compare"]["presence"]["figures"]["carrier_back_to_true"]
    assert (old["tries"], old["missed"], k["compare"]["presence"]["cycles"]) == (4, 0, 4)
    assert [r["ways"]["zelp"]["median_us"] for r in k["compare"]["round_figures"]] == [6.0, 8.0]
    assert "samples_us" not in k["round_figures"][0]["ways"]["zelp"]
