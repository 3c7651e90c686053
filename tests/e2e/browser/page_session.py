"""A page in headless Chromium talking to the program kalv: what most browser
checks set up the same way."""
import contextlib
import json
import os

from e2e_support import serve_page
from service import Service
from webdriver import Browser, free_port


@contextlib.contextmanager
def chromium_page(kalv, page_dir, tmp, page="page.html", env=None, allow=(), wrapper=()):
    """Starts kalv (with `env`, under `wrapper`), serves `page_dir` on localhost, allows the
    page's origin and the entries `allow`, and opens `page` in Chromium with
    the service's ws address, once the page says it is ready. Yields the
    service and the browser; stops all three afterwards. The browser's home
    is made in `tmp`."""
    page_port = free_port()
    page_server = serve_page(page_port, page_dir)
    service = Service(kalv, env=env, wrapper=wrapper)
    browser = None
    try:
        service.start()
        service.write_site_lists(allow=[f"localhost:{page_port}", *allow])
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        browser = Browser(home)
        browser.open(f"http://localhost:{page_port}/{page}?url=ws://localhost:{service.port}/")
        browser.wait_for("return window.kalvReady ? true : null")
        yield service, browser
    finally:
        if browser:
            browser.close()
        service.cleanup()
        page_server.shutdown()


def replies_by_request(browser, checks, timeout):
    """Waits for the page's window.kalvResult, checks that every request
    closed while the connection stayed open, and returns the messages the
    page received, grouped by request id."""
    result = browser.wait_for("return window.kalvResult", timeout=timeout)
    checks.expect(not result.get("timeout") and not result.get("close"),
                  f"every request closed, the connection stayed open: {result.get('close')}")
    by_id = {}
    for text in result["received"]:
        message = json.loads(text)
        by_id.setdefault(message.get("id"), []).append(message)
    return by_id
