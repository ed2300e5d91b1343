"""zelpd, the daemon, run for the Client tests: the one built in the build
tree the tests run from (ZELP_BUILD_DIR), its log collected."""

from __future__ import annotations

import os
import signal
import subprocess
import threading
from pathlib import Path
from typing import Optional

# zelpd is built natively where Debian's nlohmann-json3-dev and
# libmicrohttpd-dev are installed.
ZELPD = Path(os.environ.get("ZELP_BUILD_DIR", "/nonexistent")) / "tools/zelpd/zelpd"


def unavailable_reason() -> str:
    """Why zelpd cannot be run here, or ""."""
    if not ZELPD.is_file():
        return f"zelpd is not built ({ZELPD})"
    return ""


class Zelpd:
    """One run of zelpd on `socket`, for node 0 unless `args` say otherwise."""

    def __init__(self, socket: Path, *args: str) -> None:
        self.socket = str(socket)
        words = [str(ZELPD), "--socket", self.socket]
        if "--port" not in args:
            words += ["--port", "0"]
        self.process = subprocess.Popen(words + list(args), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self._log: list[str] = []
        self._changed = threading.Condition()
        self._drain = threading.Thread(target=self._collect, daemon=True)
        self._drain.start()

    def _collect(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            with self._changed:
                self._log.append(line)
                self._changed.notify_all()
        with self._changed:
            self._log.append("")  # the end
            self._changed.notify_all()

    @property
    def log(self) -> str:
        with self._changed:
            return "".join(self._log)

    def wait_for_log(self, text: str, timeout: float = 20.0) -> None:
        """Waits until the log holds `text`; AssertionError, with the log, if not."""
        with self._changed:
            found = self._changed.wait_for(
                lambda: text in "".join(self._log) or (self._log and self._log[-1] == ""),
                timeout)
            log = "".join(self._log)
        assert found and text in log, f"zelpd did not log {text!r}:\n{log}"

    def stop(self, timeout: float = 20.0) -> Optional[int]:
        """SIGTERM; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        finally:
            self._drain.join(timeout)

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._drain.join()
