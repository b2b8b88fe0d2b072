#!/usr/bin/python3
"""Drives headless Chromium for tests of the web server.

Usage: browser_driver.py URL [URL ...]

Opens each address in turn in one fresh browser (a new, empty profile) and
prints one JSON line per page: the address, the page's title and text, and
the browser's cookies. Credentials written into an address
(http://user:password@host/...) answer a Basic challenge: Chromium sends
them only once challenged, and from its cache afterwards. Every wait is
bounded; a failure prints {"error": ...} and ends with status 1.
"""
import json
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

PAGE_BOUND_SECONDS = 30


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
            browser.set_page_load_timeout(PAGE_BOUND_SECONDS)
            for address in addresses:
                browser.get(address)
                print(json.dumps({
                    "address": address,
                    "title": browser.title,
                    "text": browser.find_element("tag name", "body").text,
                    "cookies": browser.get_cookies(),
                }), flush=True)
        finally:
            browser.quit()


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Exception as failure:  # reported to the test, which fails on it
        print(json.dumps({"error": str(failure)}), flush=True)
        sys.exit(1)
