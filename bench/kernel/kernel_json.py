"""Merges what bench/kernel/run-kernel-bench's programs wrote in one boot
(bench-SIDE-ROUND.json and presence-SIDE-ROUND.json, SIDE "ours" or "old")
into the runner's record: each side's rounds pooled (samples joined, counts
added), the other side under "compare", and each round's own figures under
"round_figures" for the spread between rounds.

    python3 bench/kernel/kernel_json.py --results DIR --rounds N --out FILE
        --nproc N --commit SHA [--compare-name NAME]

Only the standard library: it runs with whatever python3 the machine has.
"""

from __future__ import annotations

import argparse
import datetime
import json
import re
import statistics
from pathlib import Path


def percentile(values: list[float], p: float) -> float:
    """As the programs' own: interpolated between neighbours."""
    if not values:
        return 0.0
    v = sorted(values)
    pos = p * (len(v) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)


def pool_ways(runs: list[dict]) -> dict:
    """The exchange runs of one side as one: samples joined, the spread and
    the ratios taken again over all of them."""
    if len(runs) == 1:
        return dict(runs[0])
    out = {k: v for k, v in runs[0].items() if k != "ways"}
    out["iterations"] = sum(r["iterations"] for r in runs)
    out["run_s"] = sum(r["run_s"] for r in runs)
    out["bad_replies"] = sum(r["bad_replies"] for r in runs)
    out["connect_ms"] = statistics.median(r["connect_ms"] for r in runs)
    ways = {}
    for name, first in runs[0]["ways"].items():
        us = [x for r in runs for x in r["ways"][name]["samples_us"]]
        ways[name] = {"label": first["label"],
                      "failures": sum(r["ways"][name]["failures"] for r in runs),
                      "min_us": percentile(us, 0.0), "median_us": percentile(us, 0.5),
                      "p90_us": percentile(us, 0.9), "max_us": percentile(us, 1.0),
                      "samples_us": us}
    out["ways"] = ways
    med = {n: w["median_us"] for n, w in ways.items()}
    if med.get("hand"):
        out["ratio_median_zelp_hand"] = med["zelp"] / med["hand"]
    if med.get("libserialport"):
        out["ratio_median_zelp_libserialport"] = med["zelp"] / med["libserialport"]
    return out


def with_tries(run: dict) -> dict:
    """A presence run whose figures all say how many reports they waited for
    (programs before the repeated carrier drops wrote no count: one a cycle)."""
    run = dict(run)
    run["figures"] = {name: {"tries": f.get("tries", run["cycles"]), **f}
                      for name, f in run["figures"].items()}
    return run


def pool_presence(runs: list[dict]) -> dict:
    runs = [with_tries(r) for r in runs]
    if len(runs) == 1:
        return runs[0]
    out = {k: v for k, v in runs[0].items() if k != "figures"}
    out["cycles"] = sum(r["cycles"] for r in runs)
    names = [n for n in runs[0]["figures"]]
    out["figures"] = {n: {"tries": sum(r["figures"][n]["tries"] for r in runs),
                          "missed": sum(r["figures"][n]["missed"] for r in runs),
                          "samples_ms": [x for r in runs for x in r["figures"][n]["samples_ms"]]}
                      for n in names}
    return out


def side(results: Path, name: str, rounds: int) -> dict | None:
    """One side's pooled figures and its rounds, or None when it did not run."""
    benches, presences = [], []
    for r in range(rounds):
        b, p = results / f"bench-{name}-{r}.json", results / f"presence-{name}-{r}.json"
        if b.exists():
            benches.append(json.loads(b.read_text()))
        if p.exists():
            presences.append(json.loads(p.read_text()))
    if not benches:
        return None
    out = pool_ways(benches)
    if presences:
        out["presence"] = pool_presence(presences)
    out["round_figures"] = []
    for r in range(len(benches)):
        fig = {k: v for k, v in benches[r].items() if k != "ways"}
        fig["ways"] = {n: {f: x for f, x in w.items() if f != "samples_us"}
                       for n, w in benches[r]["ways"].items()}
        if r < len(presences):
            fig["presence"] = with_tries(presences[r])
        out["round_figures"].append(fig)
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", type=Path, required=True)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--out", type=Path, required=True)
    ap.add_argument("--nproc", type=int, required=True)
    ap.add_argument("--commit", required=True)
    ap.add_argument("--compare-name")
    args = ap.parse_args()
    ours = side(args.results, "ours", args.rounds)
    if ours is None:
        raise SystemExit(f"kernel_json: no results in {args.results}")
    data = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "host_nproc": args.nproc, "commit": args.commit, "rounds": args.rounds, **ours}
    if args.compare_name:
        old = side(args.results, "old", args.rounds)
        if old is None:
            raise SystemExit(f"kernel_json: no results of {args.compare_name} in {args.results}")
        data["compare"] = {"commit": args.compare_name, **old}
    text = json.dumps(data, indent=1)
    # The samples one array a line.
    text = re.sub(r"\[\s+([-0-9.eE,\s]+?)\s+\]",
                  lambda m: "[" + " ".join(m.group(1).split()) + "]", text)
    args.out.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
