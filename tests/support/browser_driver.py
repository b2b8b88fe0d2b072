#!/usr/bin/python3
"""Drives headless Chromium for tests of the web server.

Usage: browser_driver.py STEP [STEP ...]

Takes each step in turn in one fresh browser (a new, empty profile) and
prints one JSON line per step: the address, the page's title and text, and
the browser's cookies, and for each image of the page its address, its
natural size, and for an address ending in "#watch-images" whether its
picture changed within a bounded wait (a live stream's does). A step is an
address to open, or "click:TEXT", which follows the link of that text on the
page at hand and waits for the page it leads to; "js:CODE", which runs CODE
(a function body) on the page at hand and reports what it returns as
"value"; or "until:EXPRESSION", which waits, bounded, until the expression is
true on the page at hand and reports its last value as "value" (false when
the bound passed). Each line also lists the "alerts" the page raised since
the last line: alerts are recorded, not shown, so a page's script goes on as
if each one had been accepted. Credentials written into an address
(http://user:password@host/...) answer a Basic challenge: Chromium sends
them only once challenged, and from its cache afterwards. Every wait is
bounded; a failure prints {"error": ...} and ends with status 1.
"""
import json
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.expected_conditions import staleness_of
from selenium.webdriver.support.ui import WebDriverWait

PAGE_BOUND_SECONDS = 30
IMAGE_BOUND_MS = 15000
UNTIL_BOUND_SECONDS = 60

# Before any script of a page: alerts are recorded instead of shown.
ALERT_RECORDER = "window.__alerts = []; window.alert = function (text) { window.__alerts.push(String(text)); };"
ALERTS_TAKEN = "const seen = window.__alerts || []; window.__alerts = []; return seen;"

# Waits (bounded) until every image has a picture, then until each one's
# pixels change or the bound has passed; gives what it saw.
IMAGE_SCRIPT = """
const done = arguments[arguments.length - 1];
const bound = arguments[0];
const images = Array.from(document.images);
function sample(image) {
    if (!image.complete && image.naturalWidth === 0) return null;
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    if (canvas.width === 0) return null;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let hash = 0;
    for (let i = 0; i < data.length; i += 7) hash = (hash * 31 + data[i]) >>> 0;
    return hash;
}
const start = Date.now();
const first = images.map(() => null);
const changed = images.map(() => false);
function look() {
    images.forEach((image, i) => {
        const now = sample(image);
        if (first[i] === null) first[i] = now;
        else if (now !== null && now !== first[i]) changed[i] = true;
    });
    const settled = images.every((image, i) => changed[i]);
    if (settled || Date.now() - start > bound) {
        done(images.map((image, i) => ({ src: image.src, naturalWidth: image.naturalWidth,
                                          naturalHeight: image.naturalHeight, changed: changed[i] })));
    } else {
        setTimeout(look, 100);
    }
}
look();
"""


def main(addresses):
    with tempfile.TemporaryDirectory(prefix="kovra-chromium-") as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for switch in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--user-data-dir=" + profile):
            options.add_argument(switch)
        browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ALERT_RECORDER})
            browser.set_page_load_timeout(PAGE_BOUND_SECONDS)
            browser.set_script_timeout(PAGE_BOUND_SECONDS)
            for address in addresses:
                value = None
                if address.startswith("js:"):
                    value = browser.execute_script(address[len("js:"):])
                elif address.startswith("until:"):
                    check = "return (" + address[len("until:"):] + ");"
                    try:
                        value = WebDriverWait(browser, UNTIL_BOUND_SECONDS, poll_frequency=0.05).until(
                            lambda b: b.execute_script(check))
                    except TimeoutException:
                        value = browser.execute_script(check) or False
                elif address.startswith("click:"):
                    page = browser.find_element("tag name", "html")
                    browser.find_element("link text", address[len("click:"):]).click()
                    WebDriverWait(browser, PAGE_BOUND_SECONDS).until(staleness_of(page))
                    WebDriverWait(browser, PAGE_BOUND_SECONDS).until(
                        lambda b: b.execute_script("return document.readyState") == "complete")
                else:
                    browser.get(address)
                bound = IMAGE_BOUND_MS if address.endswith("#watch-images") else 0
                images = browser.execute_async_script(IMAGE_SCRIPT, bound) if browser.find_elements(
                    "tag name", "img") else []
                print(json.dumps({
                    "address": browser.current_url,
                    "title": browser.title,
                    "text": browser.find_element("tag name", "body").text,
                    "cookies": browser.get_cookies(),
                    "images": images,
                    "value": value,
                    "alerts": browser.execute_script(ALERTS_TAKEN),
                }, sort_keys=True), flush=True)
        finally:
            browser.quit()


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Exception as failure:  # reported to the test, which fails on it
        print(json.dumps({"error": str(failure)}), flush=True)
        sys.exit(1)
