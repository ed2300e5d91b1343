#!/usr/bin/python3
"""zelpd's metrics endpoint on the virtual device of zelp-vdev: the series and
their values, promtool's check of the text, the series of a disconnected
device, and a real Prometheus server (Debian's prometheus package) that this
test starts with its own configuration, port and storage, read back through
its query API.

    zelp-vdev -- /usr/bin/python3 metrics_test.py --zelpd build/.../zelpd

Exits 77 (SKIPPED) without prometheus and promtool, unless
ZELPD_REQUIRE_PROMETHEUS=1 says they must be there.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

ZELPD = ""
SKIP = 77


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def get(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.status, response.headers.get("Content-Type"), response.read().decode()


def series(text):
    """Sample lines as {name{labels}: value}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


class Daemon:
    def __init__(self, folder):
        self.log_path = os.path.join(folder, "zelpd.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [ZELPD, "--port", "0", "--socket", os.path.join(folder, "zelpd.sock"),
             "--metrics", "127.0.0.1:0"], stderr=self.log, stdin=subprocess.DEVNULL)
        self.url = wait_for(self._url, 10, "the metrics address in zelpd's log")
        wait_for(lambda: "connected on" in self.text(), 10, "the device")

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def _url(self):
        for line in self.text().splitlines():
            if "metrics at " in line:
                return line.split("metrics at ", 1)[1].strip()
        return None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=10)
        self.log.close()
        return status


class Metrics(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelpd-metrics-")
        self.daemon = Daemon(self.folder)

    def tearDown(self):
        try:
            self.assertEqual(self.daemon.stop(), 0, self.daemon.text())
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def scrape(self):
        status, kind, text = get(self.daemon.url)
        self.assertEqual(status, 200)
        self.assertEqual(kind, "text/plain; version=0.0.4; charset=utf-8")
        return text

    def test_series_of_a_connected_device(self):
        s = series(self.scrape())
        self.assertEqual(s["zelp_connected"], 1)
        self.assertEqual(s["zelp_reading_value"], 4.66)
        for field in range(1, 6):
            self.assertEqual(s[f'zelp_reading_field{{field="{field}"}}'], field)
        self.assertEqual(s['zelp_device_info{serial="TAV0517-220042",model="TAV0517"}'], 1)
        self.assertEqual(s["zelp_connections_total"], 1)
        self.assertEqual(s["zelp_clients"], 0)
        # Nobody watches readings: every scrape takes one.
        ok = s['zelp_exchanges_total{result="ok"}']
        self.assertGreaterEqual(ok, 1)
        s = series(self.scrape())
        self.assertEqual(s['zelp_exchanges_total{result="ok"}'], ok + 1)
        self.assertEqual(s['zelp_exchanges_total{result="failed"}'], 0)
        self.assertEqual(s['zelp_exchanges_total{result="short"}'], 0)

    def test_promtool_accepts_the_text(self):
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("no promtool (apt-get install prometheus)")
        text = self.scrape()
        check = subprocess.run([promtool, "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)

    def test_other_paths_and_methods(self):
        base = self.daemon.url.rsplit("/", 1)[0]
        with self.assertRaises(urllib.error.HTTPError) as e:
            get(base + "/")
        self.assertEqual(e.exception.code, 404)
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(urllib.request.Request(self.daemon.url, data=b"x"), timeout=10)
        self.assertEqual(e.exception.code, 405)

    def test_disconnected_device_has_no_reading_and_no_device_series(self):
        vdev = int(os.environ["ZELP_VDEV_PID"])
        os.kill(vdev, signal.SIGUSR1)  # unplug
        try:
            wait_for(lambda: "device disconnected" in self.daemon.text(), 10, "the unplug")
            text = self.scrape()
            s = series(text)
            self.assertEqual(s["zelp_connected"], 0)
            for name in ("zelp_reading_value", "zelp_reading_field", "zelp_device_info"):
                self.assertNotIn(name, text)
        finally:
            os.kill(vdev, signal.SIGUSR2)  # plug in again
        wait_for(lambda: self.daemon.text().count("connected on") >= 2, 10, "the re-plug")
        s = series(self.scrape())
        self.assertEqual(s["zelp_connected"], 1)
        self.assertEqual(s["zelp_connections_total"], 2)
        self.assertEqual(s["zelp_reading_value"], 4.66)

    def test_prometheus_scrapes_it(self):
        prometheus = shutil.which("prometheus")
        if prometheus is None:
            self.skipTest("no prometheus (apt-get install prometheus)")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        target = urllib.parse.urlparse(self.daemon.url).netloc
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: zelpd\n"
                    f"    static_configs:\n      - targets: ['{target}']\n")
        log = open(os.path.join(self.folder, "prometheus.log"), "w")
        server = subprocess.Popen(
            [prometheus, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self.folder, 'data')}",
             f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log,
            stdin=subprocess.DEVNULL)
        try:
            api = f"http://127.0.0.1:{port}/api/v1/query?query="

            def value(query):
                try:
                    _, _, body = get(api + urllib.parse.quote(query))
                except (urllib.error.URLError, ConnectionError):
                    return None
                result = json.loads(body)["data"]["result"]
                return result[0]["value"][1] if result else None

            self.assertEqual(wait_for(lambda: value("zelp_reading_value"), 90,
                                      "Prometheus to hold zelp_reading_value"), "4.66")
            self.assertEqual(value('zelp_device_info{serial="TAV0517-220042"}'), "1")
            self.assertEqual(value("zelp_connected"), "1")
            self.assertEqual(value('up{job="zelpd"}'), "1")
        finally:
            server.terminate()
            server.wait(timeout=30)
            log.close()


def main():
    global ZELPD
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelpd", required=True)
    args = parser.parse_args()
    ZELPD = args.zelpd
    tools = [t for t in ("prometheus", "promtool") if shutil.which(t) is None]
    if tools:
        if os.environ.get("ZELPD_REQUIRE_PROMETHEUS") == "1":
            print(f"missing: {' '.join(tools)} (apt-get install prometheus)", file=sys.stderr)
            return 1
        print(f"SKIPPED: no {' and no '.join(tools)} (apt-get install prometheus)")
        return SKIP
    if "ZELP_VDEV_PID" not in os.environ:
        print("run it under zelp-vdev", file=sys.stderr)
        return 2
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
