"""The older commit that bench/report.py --compare measures beside the
current tree, in the same run: its source exported from git, built with the
same build type, and the rule that marks a figure of ours worse than its.

A figure is worse than the older commit's beyond the noise when both hold:
  - every round of ours is worse than every round of the older commit (the
    rounds interleave, so drift of the machine's load falls on both sides;
    with three rounds each, two unchanged builds order themselves so by
    chance once in twenty), and
  - the pooled figure of ours exceeds the older commit's by more than
    NOISE_FLOOR (a count, such as threads, by any amount);
or, for a presence figure, ours missed a larger share of its reports.
"""

from __future__ import annotations

import shutil
import subprocess
import tarfile
import tempfile
from dataclasses import dataclass
from pathlib import Path

# The smallest change counted as worse, relative to the older commit's figure.
NOISE_FLOOR = 0.05
# The file of an exported tree that names the commit it holds.
TREE_MARK = ".zelp-bench-commit"


class NoCommit(Exception):
    """The revision given to --compare does not name a commit."""


def resolve(repo: Path, rev: str) -> tuple[str, str]:
    """The full and the short hash of `rev`."""
    def git(*args: str) -> str:
        res = subprocess.run(["git", "-C", str(repo), *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        if res.returncode != 0:
            raise NoCommit(f"{rev}: {res.stderr.strip() or 'not a commit'}")
        return res.stdout.strip()

    full = git("rev-parse", "--verify", "--quiet", f"{rev}^{{commit}}")
    return full, git("rev-parse", "--short", full)


def export(repo: Path, commit: str, dest: Path) -> Path:
    """The tree of `commit` under `dest` (git archive: the repository's list
    of worktrees is left alone), reused when it is already there."""
    mark = dest / TREE_MARK
    if mark.is_file() and mark.read_text().strip() == commit:
        return dest
    if dest.exists():
        shutil.rmtree(dest)
    dest.mkdir(parents=True)
    with tempfile.TemporaryFile() as archive:
        subprocess.run(["git", "-C", str(repo), "archive", "--format=tar", commit],
                       stdout=archive, check=True)
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            if hasattr(tarfile, "tar_filter"):
                tar.extractall(dest, filter="tar")
            else:  # a Python before extraction filters: our own archive
                tar.extractall(dest)
    mark.write_text(commit + "\n")
    return dest


@dataclass
class Verdict:
    ratio: float  # ours / older commit, nan when either is unknown
    worse: bool
    why: str  # what made it worse, "" when it is not


def judge(ours: float, old: float, ours_rounds: list[float], old_rounds: list[float],
          exact: bool = False, ours_missed: tuple[int, int] | None = None,
          old_missed: tuple[int, int] | None = None) -> Verdict:
    """Whether a figure of ours (lower is better) is worse than the older
    commit's beyond the noise; the rounds are each side's figure in each
    round (the pooled figure alone when there was one round)."""
    if ours != ours or old != old:
        return Verdict(float("nan"), False, "")
    ratio = ours / old if old else (1.0 if ours == 0 else float("inf"))
    floor = 0.0 if exact else NOISE_FLOOR
    rounds_apart = min(ours_rounds or [ours]) > max(old_rounds or [old])
    if ratio > 1 + floor and rounds_apart:
        return Verdict(ratio, True, "higher in every round")
    if ours_missed and old_missed and ours_missed[1] and old_missed[1] and \
            ours_missed[0] / ours_missed[1] > old_missed[0] / old_missed[1]:
        return Verdict(ratio, True, "more reports missed")
    return Verdict(ratio, False, "")
