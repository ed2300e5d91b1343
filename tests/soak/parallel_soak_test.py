"""parallel_soak.py against stand-in soaks: how the soaks' ends make its exit
status, and how their figures are merged.  The stand-in writes the figures
file that FAKE_SOAK gives for its seed and exits as told."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "parallel_soak.py")

FAKE = """#!%s
import json, os, sys
args = sys.argv[1:]
seed = int(args[args.index("--seed") + 1])
figures = args[args.index("--figures") + 1]
plan = json.loads(os.environ["FAKE_SOAK"])[str(seed)]
if plan.get("lines") is not None:
    with open(figures, "w") as f:
        f.write("\\n".join(plan["lines"]) + "\\n")
print("soak: cycle 1/1")
sys.exit(plan["status"])
""" % sys.executable


def figures(result="passed", connect=(1, 2), disconnect=(0,), checkpoints=((2, 7, 3, 3600),),
            true_reports=2):
    lines = ["zelp_soak_figures 1", "cycles 2", "seconds 2.0", "threads 4", "seed 1", "strict 1",
             "true_reports %d" % true_reports, "plug_ins_seen %d" % true_reports, "reconnects 0",
             "gone_before_report 0", "sessions 1", "restarts 0", "connect_ok 0",
             "connect_timed_out 0", "disconnects_cut 0", "unplug_bound_ms 2800", "calls 10",
             "successes 5", "late_replies 0", "garbage 0", "max_call_ms 3.0",
             "max_lifecycle_ms 4.0", "watchdog_ms 5500", "baseline 7 3"]
    lines += ["checkpoint %d %d %d %d" % c for c in checkpoints]
    lines += ["after_dlclose 5 1", "before_dlopen 5 1", "rss_growth_kib 0"]
    lines += ["connect_ms %.3f" % v for v in connect]
    lines += ["disconnect_ms %.3f" % v for v in disconnect]
    return lines + ["result %s" % result]


def run(tmp_path, plans):
    fake = tmp_path / "fake_soak"
    fake.write_text(FAKE)
    fake.chmod(0o755)
    env = dict(os.environ, FAKE_SOAK=json.dumps({str(1 + i): p for i, p in enumerate(plans)}))
    done = subprocess.run(
        [sys.executable, DRIVER, "--soaks", str(len(plans)), "--cycles", str(2 * len(plans)),
         "--soak", str(fake), "--work", str(tmp_path / "work")],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


PASSED = {"status": 0, "lines": figures()}


@pytest.mark.parametrize("plans, status", [
    ([PASSED, PASSED], 0),
    # a soak whose checks failed
    ([PASSED, {"status": 1, "lines": figures(result="failed")}], 1),
    # a soak that says it failed although it exits 0, and the reverse
    ([PASSED, {"status": 0, "lines": figures(result="failed")}], 1),
    ([PASSED, {"status": 1, "lines": figures()}], 1),
    # a crash: no figures, or cut off before its result
    ([PASSED, {"status": 139, "lines": None}], 1),
    ([PASSED, {"status": 0, "lines": figures()[:-1]}], 1),
    # no private /dev: every soak skipped is a skip, one of them a failure
    ([{"status": 77, "lines": None}] * 2, 77),
    ([PASSED, {"status": 77, "lines": None}], 1),
], ids=["all-pass", "failed", "failed-exit-0", "exit-1-passed", "crash", "cut-off",
        "all-skipped", "one-skipped"])
def test_exit_status(tmp_path, plans, status):
    code, out = run(tmp_path, plans)
    assert code == status, out


def test_figures_are_pooled_not_averaged(tmp_path):
    plans = [{"status": 0, "lines": figures(connect=(1, 2, 3), true_reports=3)},
             {"status": 0, "lines": figures(connect=(100, 200, 300, 400), true_reports=4,
                                            checkpoints=((2, 7, 3, 3600), (4, 8, 3, 4000)))}]
    code, out = run(tmp_path, plans)
    # Pooled: 1 2 3 100 200 300 400, median the 4th, p90 the 7th.  The mean
    # of the two medians (2 and 300) would be 151.
    assert "| plug-in to true | 1 / 100 / 400 / 400 ms (7 measured" in out
    assert "| true reports | 7 = 7 plug-ins seen |" in out
    # The checkpoint with 8 descriptors against a baseline of 7 is named.
    assert "1 checkpoints off their baseline 7, 3" in out
    assert "3,600-4,000 KiB" in out
    # The stand-ins passed, so the exit status is 0: the table reports, the
    # soaks judge.
    assert code == 0, out
