#!/usr/bin/env python3
"""The desktop program on an X display with a tray (trayer as the tray host):
the tray menu, the about box and the site prompt, driven with xdotool and
photographed; "Logs..." on this desktop, which has no program for text files,
tells where the log is; Allow with "Don't ask again" stores the site, Block
refuses with 403, and Quit from the tray ends the program with 200 while a
page is connected.

Run under xvfb-run: desktop_check.py --kalv PATH [--shots DIR]
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from e2e_support import Checks  # noqa: E402
from service import Service  # noqa: E402
from wsclient import Connection  # noqa: E402

PROMPT_SIZE = (442, 228)
ABOUT_SIZE = (500, 300)
# Where the prompt's controls are, from its top-left corner.
REMEMBER_AT = (23, 205)
ALLOW_AT = (299, 205)
BLOCK_AT = (385, 205)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def visible_windows(name):
    """(x, y, width, height) of each visible window with that name."""
    found = []
    for wid in xdotool("search", "--onlyvisible", "--name", name).split():
        geometry = xdotool("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in geometry.split())
        found.append(tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
    return found


def wait_window(name, size, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for window in visible_windows(name):
            if window[2:] == size:
                return window
        time.sleep(0.1)
    return None


def wait_gone(name, size, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(w[2:] == size for w in visible_windows(name)):
            return True
        time.sleep(0.1)
    return False


def wait_new_window(name, known, timeout=15):
    """A visible window with that name that is not one of `known` (window ids)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for wid in xdotool("search", "--onlyvisible", "--name", name).split():
            if wid not in known:
                return wid
        time.sleep(0.1)
    return None


def click(x, y, button=1):
    xdotool("mousemove", str(x), str(y), "click", str(button))
    time.sleep(0.3)


def screenshot(shots, name):
    path = os.path.join(shots, name)
    subprocess.run(["import", "-window", "root", path], check=False)
    return path


class Attempt:
    """A connection made on its own thread, since the service answers only
    once the user has."""

    def __init__(self, port, origin):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(port, origin), daemon=True)
        self.thread.start()

    def _run(self, port, origin):
        try:
            self.connection = Connection(port, origin)
            self.result = self.connection.first_event()
        except OSError as error:
            self.result = ("error", str(error))

    def wait(self, timeout=15):
        self.thread.join(timeout)
        return self.result


def tray_icon():
    """The middle of the tray host's window (trayer holds only our icon)."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        for wid in xdotool("search", "--onlyvisible", "--class", "trayer").split():
            values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", wid).split())
            if int(values["WIDTH"]) > 1:
                return int(values["X"]) + int(values["WIDTH"]) - 16, int(values["Y"]) + int(values["HEIGHT"]) // 2
        time.sleep(0.2)
    raise RuntimeError("no tray host window")


def answer_prompt(checks, shots, service, origin, remember, button, what, shot=None):
    attempt = Attempt(service.port, origin)
    prompt = wait_window("Calvane", PROMPT_SIZE)
    checks.expect(prompt is not None, f"{what}: the site prompt is shown")
    if prompt is None:
        return attempt.wait()
    if shot:
        screenshot(shots, shot)
    x, y = prompt[0], prompt[1]
    if remember:
        click(x + REMEMBER_AT[0], y + REMEMBER_AT[1])
    target = ALLOW_AT if button == "allow" else BLOCK_AT
    click(x + target[0], y + target[1])
    return attempt.wait()


def run(kalv, shots):
    checks = Checks()
    os.makedirs(shots, exist_ok=True)
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service = Service(kalv, display=os.environ["DISPLAY"])
    try:
        service.start()
        icon = tray_icon()
        time.sleep(1)

        # The tray menu.
        click(*icon, button=3)
        time.sleep(0.5)
        screenshot(shots, "tray-menu.png")
        xdotool("key", "Escape")
        time.sleep(0.3)

        # About, chosen in the tray menu: the enabled items are the status, About, Settings, Logs,
        # Reconfigure SSL Certificates, Autostart and Quit.
        click(*icon, button=3)
        xdotool("key", "Down", "Down", "Return")
        about = wait_window("Calvane", ABOUT_SIZE)
        checks.expect(about is not None, "About in the tray menu shows the about box")
        if about:
            screenshot(shots, "about.png")
            click(about[0] + 250, about[1] + 150)
            checks.expect(wait_gone("Calvane", ABOUT_SIZE), "a click closes the about box")

        # Logs...: xdg-open finds no program for text files here and fails; a
        # message gives the log's path instead.
        shown_before = set(xdotool("search", "--onlyvisible", "--name", "Calvane").split())
        click(*icon, button=3)
        xdotool("key", "Down", "Down", "Down", "Down", "Return")
        box = wait_new_window("Calvane", shown_before)
        checks.expect(box is not None, "Logs... without a program for text files shows a message")
        checks.expect(service.wait_for_log("Opening the log file .*kalv.log failed: xdg-open ended with exit code",
                                           timeout=15),
                      "the failed xdg-open is logged")
        if box:
            screenshot(shots, "logs-not-opened.png")
            xdotool("windowactivate", "--sync", box)
            xdotool("key", "Return")
            checks.expect(wait_new_window("Calvane", shown_before, timeout=2) is None, "OK closes the message")

        # An unknown site, allowed and remembered.
        result = answer_prompt(checks, shots, service, "http://Example.COM:8443", True, "allow", "unknown site",
                               shot="site-prompt.png")
        checks.expect(result and result[0] == "text" and '"connection":"CONNECTED"' in result[1],
                      f"Allow admits the connection: {result}")
        checks.expect("example.com:8443" in service.read_list("allow_list"),
                      f"remembered in allow_list as example.com:8443: {service.read_list('allow_list')}")
        again = Attempt(service.port, "http://example.com:8443").wait()
        checks.expect(again and again[0] == "text" and not visible_windows("Calvane"),
                      f"the next connection from it is admitted without a prompt: {again}")

        # Block without remembering: refused with 403, nothing stored, asked again next time.
        result = answer_prompt(checks, shots, service, "http://blocked.example:8080", False, "block", "Block")
        checks.expect(result == ("close", 403), f"Block closes the connection with 403: {result}")
        checks.expect("blocked.example:8080" not in service.read_list("block_list"), "Block alone stores nothing")
        result = answer_prompt(checks, shots, service, "http://blocked.example:8080", True, "block",
                               "the same site again")
        checks.expect(result == ("close", 403) and "blocked.example:8080" in service.read_list("block_list"),
                      f"Block with the box checked goes to block_list: {result}")
        again = Attempt(service.port, "http://blocked.example:8080").wait()
        checks.expect(again == ("close", 403) and not visible_windows("Calvane"),
                      f"then it is refused without a prompt: {again}")

        # Quit from the tray while a page is connected.
        page = Connection(service.port, "http://example.com:8443")
        first = page.first_event()
        checks.expect(first[0] == "text", "a page is connected before Quit")
        click(*icon, button=3)
        xdotool("key", "Up", "Return")
        try:
            code = service.proc.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        checks.expect(code == 200, f"Quit ends the program with exit code 200: {code}")
        try:
            closing = page.first_event()
        except OSError as error:
            closing = ("error", str(error))
        checks.expect(closing[0] == "close", f"the page's connection was closed by the server: {closing}")
        page.close()
    finally:
        service.stop()
        log = service.log_text()
        service.cleanup()
        trayer.terminate()
        trayer.wait(10)
    if checks.failed:
        print(log)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--shots", default="/tmp/kalv-shots")
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.shots))
