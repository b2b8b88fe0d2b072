#!/usr/bin/python3
"""A plain web server for tests: serves the files of a folder on a chosen
IPv4 address and a port of the system's choice, and prints that port as its
first output line. It stands for another site a browser visits. SIGTERM ends it.
"""

import argparse
import functools
import http.server
import signal
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--address", default="127.0.0.1")
options = parser.parse_args()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(
    (options.address, 0), functools.partial(QuietHandler, directory=options.root))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
print(server.server_address[1], flush=True)
server.serve_forever()
