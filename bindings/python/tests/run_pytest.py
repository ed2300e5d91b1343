"""Runs the binding's tests for CTest.

Exits with 77 (reported SKIPPED) when pytest is not installed or when not
inside the private /dev of tools/vdev/zelp-ns; otherwise with pytest's status.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

SKIP = 77


def main() -> int:
    try:
        import pytest
    except ImportError:
        print("pytest is not installed (Debian: python3-pytest); skipping", file=sys.stderr)
        return SKIP
    if os.environ.get("ZELP_PRIVATE_DEV") != "1":
        print("no private /dev (run through tools/vdev/zelp-ns); skipping", file=sys.stderr)
        return SKIP
    here = Path(__file__).resolve().parent
    args = [str(here), "-q", "-p", "no:cacheprovider", "--rootdir", str(here)]
    # pytest's own temporary folder is /tmp/pytest-of-<user>; inside the
    # private /dev the user is root, and a /tmp/pytest-of-root left by the
    # real root makes every tmp_path fixture fail.  The build tree has one of
    # its own.
    build = os.environ.get("ZELP_BUILD_DIR")
    if build:
        args += ["--basetemp", str(Path(build) / "pytest-tmp")]
    return int(pytest.main(args + sys.argv[1:]))


if __name__ == "__main__":
    sys.exit(main())
