#!/usr/bin/python3
"""The FTP server for tests, on pyftpdlib. Listens on 127.0.0.1 on a port of
the system's choice, prints that port as its first output line, serves a root
folder the test can look into, and writes every command of every connection
as one JSON line to its record (the password argument masked). SIGTERM ends it.

Accounts: "user" (read and write), "reader" (read only), "user@127.0.0.1"
(the log-in form of a TIS gateway, read and write), and anonymous (read only,
below the root's "anonymous" folder).
"""

import argparse
import itertools
import json
import os
import signal
import sys
import threading

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

PASSWORD = "secret"

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--refuse-logins", action="store_true")
parser.add_argument("--throttle", type=int, default=0, help="bytes per second on the data channel")
parser.add_argument("--cert", help="PEM certificate chain: offer AUTH TLS")
parser.add_argument("--key", help="PEM key of the certificate")
options = parser.parse_args()

record_lock = threading.Lock()
connection_ids = itertools.count(1)


def record(line):
    with record_lock:
        with open(options.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(line) + "\n")


class RefusingAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        raise AuthenticationFailed("log-ins are refused")


authorizer = RefusingAuthorizer() if options.refuse_logins else DummyAuthorizer()
anonymous_root = os.path.join(options.root, "anonymous")
os.makedirs(anonymous_root, exist_ok=True)
authorizer.add_user("user", PASSWORD, options.root, perm="elradfmwMT")
authorizer.add_user("user@127.0.0.1", PASSWORD, options.root, perm="elradfmwMT")
authorizer.add_user("reader", PASSWORD, options.root, perm="elr")
authorizer.add_anonymous(anonymous_root, perm="elr")

if options.cert:
    from pyftpdlib.handlers import TLS_FTPHandler

    base = TLS_FTPHandler
else:
    base = FTPHandler


class RecordingHandler(base):
    def on_connect(self):
        self.connection_id = next(connection_ids)
        record({"connection": self.connection_id, "event": "connect"})

    def pre_process_command(self, line, cmd, arg):
        shown = "****" if cmd == "PASS" else arg
        secure = bool(getattr(self, "_ssl_established", False))
        record({"connection": self.connection_id, "command": cmd, "argument": shown, "tls": secure})
        return super().pre_process_command(line, cmd, arg)


if options.cert:
    RecordingHandler.certfile = options.cert
    RecordingHandler.keyfile = options.key
    RecordingHandler.tls_control_required = False
    RecordingHandler.tls_data_required = False

# The TLS handler brings its own data handler; only the throttle replaces it.
if options.throttle:
    class Throttled(ThrottledDTPHandler):
        read_limit = options.throttle
        write_limit = options.throttle

    RecordingHandler.dtp_handler = Throttled

RecordingHandler.authorizer = authorizer
RecordingHandler.permit_foreign_addresses = False
RecordingHandler.banner = "KOVRA test FTP server ready."

server = FTPServer(("127.0.0.1", 0), RecordingHandler)
print(server.socket.getsockname()[1], flush=True)


def stop(signum, frame):
    raise SystemExit(0)


signal.signal(signal.SIGTERM, stop)
try:
    server.serve_forever(handle_exit=False)
except SystemExit:
    pass
finally:
    server.close_all()
