#!/usr/bin/env python3
"""The settings window of the desktop program on an X display with a tray
(trayer as the tray host), driven with xdotool and photographed tab by tab:
a site typed as a URL is stored as its host and port; the minimum level
"≥ Normal (4)" with TLS 1.3 unchecked is applied while a page in Chromium has a
job being watched on a stopped queue, and the server restarts with only TLS
1.2 (openssl s_client; Chromium and Firefox connect over wss again) while the program
keeps running; "Use Secure Sockets
Layer" off then makes ws work and wss fail on the worker port (the main port
answers both, as instance routing needs). The tray's Autostart writes and
removes the XDG autostart entry, and Reconfigure SSL Certificates installs the
authority again and says so.

Run under xvfb-run: settings_check.py --kalv PATH [--shots DIR]  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import json
import os
import random
import re
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from desktop_check import click, screenshot, tray_icon, wait_gone, wait_new_window, wait_window, xdotool  # noqa: E402
from e2e_support import Checks, serve_page  # noqa: E402
from examples_check import make_firefox_profile  # noqa: E402
from firefox import FirefoxBrowser, FirefoxError  # noqa: E402
from service import Service, cups_rig_environment  # noqa: E402
from webdriver import Browser, free_port  # noqa: E402
from wsclient import Connection  # noqa: E402

SETTINGS_TITLE = "Calvane - Settings"
SETTINGS_SIZE = (615, 447)
# Where the window's controls are, from its top-left corner.
TAB_SITES = (60, 19)
TAB_PROXY = (144, 19)
TAB_CERTIFICATE = (243, 19)
TAB_ADVANCED = (380, 19)
BLOCKED_TAB = (124, 77)
URL_FIELD = (250, 389)
ADD_SITE = (540, 389)
USE_SSL = (32, 69)
FIRST_VERSION = (74, 123)
MIN_LEVEL = (492, 95)
SERVER_APPLY = (534, 403)
LEVEL_HEADER = (520, 121)
# Tray menu items, as Down presses from the top (the status is the first enabled item).
MENU_SETTINGS = 3
MENU_RECONFIGURE = 5
MENU_AUTOSTART = 6
LISTENING = r"Worker port \d+ is listening"


def choose_in_tray(icon, downs):
    click(*icon, button=3)
    time.sleep(0.3)
    xdotool("key", *(["Down"] * downs), "Return")


def open_settings(icon):
    choose_in_tray(icon, MENU_SETTINGS)
    return wait_window(SETTINGS_TITLE, SETTINGS_SIZE)


def at(window, offset):
    return window[0] + offset[0], window[1] + offset[1]


def answer_box(known, shots=None, shot=None):
    """Presses OK on the message box that is not one of `known`; True when one came."""
    box = wait_new_window("Calvane", known)
    if not box:
        return False
    time.sleep(0.3)
    if shots and shot:
        screenshot(shots, shot)
    xdotool("windowactivate", "--sync", box)
    xdotool("key", "Return")
    time.sleep(0.3)
    return True


def shown_windows():
    return set(xdotool("search", "--onlyvisible", "--name", "Calvane").split())


def tls_handshake(port, version_flag):
    """(succeeded, protocol) of an openssl s_client handshake on the port."""
    result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", version_flag, "-brief"],
                            input="", capture_output=True, text=True, timeout=30)
    found = re.search(r"Protocol version: (\S+)", result.stdout + result.stderr)
    return result.returncode == 0 and found is not None, found.group(1) if found else None


def wss_connects(port, origin):
    """True when a TLS WebSocket handshake on the port succeeds (the certificate is not checked)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall((f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                             f"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode())
                return tls.recv(64).startswith(b"HTTP/1.1 101")
    except (OSError, ssl.SSLError):
        return False


def config_attributes(service):
    path = os.path.join(service.sites_dir, "kalv.config")
    with open(path, errors="replace") as f:
        return dict(re.findall(r'(\w+)="([^"]*)"', f.read()))


def cups(*args, env):
    return subprocess.run(list(args), env=dict(os.environ, **env), capture_output=True, text=True, timeout=30)


def wait_restart(service, starts, timeout=40):
    """Until the service has started `starts` times and its main port accepts
    again: the new instance takes the main port up at its first election,
    a few milliseconds after its worker port listens."""
    if not service.wait_for_log(r"(?s)" + r".*".join([LISTENING] * starts), timeout=timeout):
        return False
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", service.port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def run(kalv, shots):
    checks = Checks()
    os.makedirs(shots, exist_ok=True)
    rig = cups_rig_environment()
    cups_env = {"CUPS_SERVER": rig["CUPS_SERVER"]}
    # A queue of this test's own, stopped: a job sent to it waits, watched, until the queue goes.
    queue = f"kalvsettingsheld{random.getrandbits(24):x}"
    added = cups("lpadmin", "-p", queue, "-E", "-v", "socket://127.0.0.1:9", "-m", "raw", env=cups_env)
    cups("cupsdisable", queue, env=cups_env)
    checks.expect(added.returncode == 0, f"a stopped queue for the watched job: {added.stderr}")

    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page_port = free_port()
    page_server = serve_page(page_port, os.path.join(HERE, "..", "printjobs"))
    service = Service(kalv, display=os.environ["DISPLAY"], env=cups_env)
    browser = None
    try:
        # Firefox's profile is there before the program starts, which installs its authority there.
        firefox_profile = make_firefox_profile(service)
        service.start()
        page_origin = f"http://localhost:{page_port}"
        service.write_site_lists(allow=[f"localhost:{page_port}"])
        icon = tray_icon()
        time.sleep(1)
        checks.expect(tls_handshake(service.port, "-tls1_3") == (True, "TLSv1.3"),
                      "before: wss with TLS 1.3 (the default versions)")

        # The window, tab by tab.
        window = open_settings(icon)
        checks.expect(window is not None, "Settings... in the tray menu opens the settings window")
        if window is None:
            return checks.result()
        time.sleep(0.5)
        screenshot(shots, "settings-1-sites.png")

        # A site typed as a URL goes to the active list as host and port, as typed.
        click(*at(window, BLOCKED_TAB))
        click(*at(window, URL_FIELD))
        xdotool("type", "--delay", "10", "https://Host.Example.com:8080/x")
        click(*at(window, ADD_SITE))
        checks.expect(service.read_list("block_list") == ["Host.Example.com:8080"],
                      f"stored in block_list as Host.Example.com:8080: {service.read_list('block_list')}")
        screenshot(shots, "settings-1-sites-blocked.png")

        click(*at(window, TAB_PROXY))
        screenshot(shots, "settings-2-proxy.png")
        click(*at(window, TAB_CERTIFICATE))
        screenshot(shots, "settings-3-certificate.png")
        click(*at(window, TAB_ADVANCED))
        screenshot(shots, "settings-4-advanced.png")

        # "≥ Normal (4)", and TLS 1.3 unchecked (the last version).
        click(*at(window, MIN_LEVEL))
        xdotool("key", "Down", "Down", "Down", "Return")
        time.sleep(0.3)
        click(*at(window, FIRST_VERSION))
        xdotool("key", "End", "space")
        time.sleep(0.3)
        screenshot(shots, "settings-4-advanced-normal-tls12.png")
        # The level column, already the sort column (descending), sorts ascending: the insecure rows first.
        click(*at(window, LEVEL_HEADER))
        screenshot(shots, "settings-4-advanced-by-level.png")

        # A page in Chromium with a job being watched on the stopped queue.
        # The test user's HOME: the program installed its authority in its NSS
        # database. The folders Chromium (as root) would make there are made
        # the user's first, for the program and Firefox to write in.
        for folder in ((".config",), (".cache",), (".local", "share")):
            service.make_dir(*folder)
        browser = Browser(service.dirs["home"])
        browser.open(f"{page_origin}/page.html?url=ws://localhost:{service.port}/")
        browser.wait_for("return window.kalvReady ? true : null")
        browser.run("window.startJobs(%s); return null;" % json.dumps(
            [{"id": "held0001", "jobs": [{"marker": "held", "header": {"type": 1, "name": queue}}]}]))
        watched = browser.wait_for(
            "return received.map(t => JSON.parse(t)).some(m => m.data && m.data.state !== undefined) ? true : null",
            timeout=30)
        checks.expect(watched, "the page's job is watched: its status arrived")

        # Apply: the server restarts with the new settings.
        known = shown_windows()
        click(*at(window, SERVER_APPLY))
        checks.expect(answer_box(known, shots, "settings-5-server-saved.png"), "\"Server settings were saved!\" shown")
        checks.expect(wait_gone(SETTINGS_TITLE, SETTINGS_SIZE), "the server Apply closes the window")
        checks.expect(wait_restart(service, 2), "the server restarted: its worker port listens again")
        stored = config_attributes(service)
        checks.expect(stored.get("SslTlsVersions") == "TLS12", f"SslTlsVersions stored: {stored.get('SslTlsVersions')}")
        suites = stored.get("CipherSuites", "").split(",")
        checks.expect("RSA_AES128_GCM_SHA256" in suites and "DHE_RSA_AES128_SHA256" in suites
                      and "RSA_AES256_SHA" not in suites and "RSA_NULL_SHA" not in suites,
                      f"CipherSuites holds the rows of level 4 and up only: {len(suites)} suites")
        closed = browser.wait_for("return window.kalvResult", timeout=30)
        checks.expect(closed and closed.get("close"), f"the page's connection was closed by the restart: {closed}")
        checks.expect(service.proc.poll() is None, "the program still runs after the restart")
        checks.expect(tls_handshake(service.port, "-tls1_3")[0] is False, "after: TLS 1.3 is refused")
        checks.expect(tls_handshake(service.port, "-tls1_2") == (True, "TLSv1.2"), "after: wss with TLS 1.2")
        browser.open(f"{page_origin}/page.html?url=wss://localhost:{service.port}/")
        try:
            chromium_wss = browser.wait_for("return window.kalvReady ? true : (window.kalvResult ? false : null)")
        except TimeoutError:
            chromium_wss = False
        checks.expect(chromium_wss is True, "Chromium connects over wss to the restarted server")
        firefox = None
        try:
            firefox = FirefoxBrowser(service.dirs["home"], firefox_profile, user=service.user)
            firefox.open(f"{page_origin}/page.html?url=wss://localhost:{service.port}/")
            firefox_wss = firefox.wait_for("return window.kalvReady ? true : (window.kalvResult ? false : null)")
        except (FirefoxError, TimeoutError) as error:
            firefox_wss = str(error)
        finally:
            if firefox:
                firefox.close()
        checks.expect(firefox_wss is True, f"Firefox connects over wss to the restarted server: {firefox_wss}")
        again = Connection(service.port, page_origin)
        first = again.first_event()
        again.close()
        checks.expect(first[0] == "text" and '"connection":"CONNECTED"' in first[1],
                      f"a new page connects after the restart: {first}")

        # Use Secure Sockets Layer off: ws works, wss fails.
        window = open_settings(icon)
        checks.expect(window is not None, "the settings window opens again")
        if window:
            click(*at(window, TAB_ADVANCED))
            click(*at(window, USE_SSL))
            time.sleep(0.3)
            screenshot(shots, "settings-6-no-ssl.png")
            known = shown_windows()
            click(*at(window, SERVER_APPLY))
            checks.expect(answer_box(known), "saved message after UseSSL off")
            checks.expect(wait_restart(service, 3), "the server restarted without TLS")
            checks.expect(config_attributes(service).get("UseSSL") == "false", "UseSSL stored as false")
            # The worker port is where UseSSL applies; the main port keeps
            # answering both, as instance routing needs.
            worker = int(re.findall(r"Worker port (\d+) is listening", service.log_text())[-1])
            for port in (service.port, worker):
                plain = Connection(port, page_origin)
                first = plain.first_event()
                plain.close()
                checks.expect(first[0] == "text" and '"connection":"CONNECTED"' in first[1],
                              f"ws works on port {port}: {first}")
            checks.expect(not wss_connects(worker, page_origin), "wss fails on the worker port")
            checks.expect(tls_handshake(worker, "-tls1_2")[0] is False, "no TLS handshake there at all")
            checks.expect(service.wait_for_log("TLS ClientHello received while UseSSL=false", timeout=5),
                          "the refused wss is logged")
        checks.expect(service.proc.poll() is None and not re.search(r"terminate|Segmentation|Aborted",
                                                                    open(os.path.join(service.base, "kalv.out")).read()),
                      "the program ran on through both restarts")

        # Autostart: the entry is written, then removed.
        entry = os.path.join(service.dirs["home"], ".config", "autostart", "kalv.desktop")
        choose_in_tray(icon, MENU_AUTOSTART)
        time.sleep(0.5)
        text = open(entry).read() if os.path.exists(entry) else ""
        checks.expect(re.search(r"^Exec=\"/.*kalv\"$", text, re.M) is not None, f"Autostart writes {entry}: {text!r}")
        click(*icon, button=3)
        time.sleep(0.3)
        screenshot(shots, "settings-7-autostart-checked.png")
        xdotool("key", "Escape")
        time.sleep(0.3)
        choose_in_tray(icon, MENU_AUTOSTART)
        time.sleep(0.5)
        checks.expect(not os.path.exists(entry), "Autostart again removes the entry")

        # Reconfigure SSL Certificates: the authority installed again, the result shown.
        known = shown_windows()
        choose_in_tray(icon, MENU_RECONFIGURE)
        checks.expect(answer_box(known, shots, "settings-8-reconfigured.png"), "the installation's result is shown")
        checks.expect(service.wait_for_log("Reconfigure SSL Certificates: The certificates have been installed"),
                      "the certificates were installed again")
        nssdb = os.path.join(service.dirs["home"], ".pki", "nssdb")
        listing = subprocess.run(["certutil", "-L", "-d", f"sql:{nssdb}"], capture_output=True, text=True).stdout
        checks.expect("Calvane CA Root" in listing, f"the authority is in the user's NSS database: {listing}")
    finally:
        if browser:
            browser.close()
        service.stop()
        log = service.log_text()
        service.cleanup()
        page_server.shutdown()
        trayer.terminate()
        trayer.wait(10)
        cups("lpadmin", "-x", queue, env=cups_env)
    if checks.failed:
        print(log)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--shots", default="/tmp/kalv-shots")
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.shots))
