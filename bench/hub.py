"""A tiny hub on 127.0.0.1 that records the watcher's messages with the
moment each arrived, for the latency and burst benchmarks."""

import http.server
import json
import threading
import time


class Hub:
    def __init__(self):
        self.condition = threading.Condition()
        self.arrivals = {}   # (account, path) -> monotonic time the first message naming it arrived
        self.messages = 0
        self.rescans = 0
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                arrived = time.monotonic()
                hub._record(body, arrived)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/publish"

    def _record(self, body, arrived):
        try:
            message = json.loads(body)
            account = message["account"]
            payload = message["payload"]
        except (ValueError, KeyError, TypeError):
            return
        with self.condition:
            self.messages += 1
            if payload.get("rescan"):
                self.rescans += 1
            for entry in payload.get("upserts", []):
                self.arrivals.setdefault((account, entry.get("path")), arrived)
            self.condition.notify_all()

    def wait_for(self, account, paths, timeout):
        """Waits until every path was named; the arrival times of those named."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                missing = [p for p in paths if (account, p) not in self.arrivals]
                left = deadline - time.monotonic()
                if not missing or left <= 0:
                    return {p: self.arrivals[(account, p)] for p in paths if (account, p) in self.arrivals}
                self.condition.wait(left)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
