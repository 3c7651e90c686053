"""What the end-to-end checks share: the pass/fail tally they print, a page
folder served on localhost, and waiting on a browser's page."""
import functools
import http.server
import threading
import time


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, condition, what):
        if condition:
            self.passed += 1
            print(f"ok   - {what}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL - {what}", flush=True)

    def result(self):
        """Prints the tally; the process exit code."""
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 else 1


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_page(port, directory):
    """Serves `directory` on 127.0.0.1:`port` from a daemon thread; shut down by the caller."""
    handler = functools.partial(QuietHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class PollingBrowser:
    """What both browser clients share: waiting on a script of the page.
    Subclasses provide run(script), a function body whose value comes back."""

    def wait_for(self, script, timeout=20):
        """Runs `script` until it returns something other than None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.run(script)
            if value is not None:
                return value
            time.sleep(0.05)
        raise TimeoutError(f"no result from {script!r}")
