#!/usr/bin/python3
"""The SMTP server for tests, on aiosmtpd. Listens on 127.0.0.1 on a port of
the system's choice, prints that port as its first output line, and writes
what every session did as JSON lines to its record: its connection, EHLO
(with whether TLS was up), the AUTH mechanism, the user and whether the
log-in passed (never the password), MAIL and RCPT, and every message as
Python's email package decodes it (From, To, Subject, X-Priority, the body's
type, character set and text, each attachment's name and SHA-256, the header
names). SIGTERM ends it.

The account is "user" with the password "secret", for AUTH LOGIN, AUTH PLAIN
and CRAM-MD5 (a mechanism of this script's own); AUTH is offered without TLS.
"""

import argparse
import asyncio
import email
import email.policy
import hashlib
import hmac
import itertools
import json
import logging
import os
import secrets
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

USER = b"user"
PASSWORD = b"secret"

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--reject", choices=["rcpt", "data"], help="answer RCPT or DATA with 550")
parser.add_argument("--cert", help="PEM certificate chain: offer STARTTLS")
parser.add_argument("--key", help="PEM key of the certificate")
parser.add_argument("--hold-greeting", help="greet only once this file exists")
options = parser.parse_args()
# aiosmtpd warns of its own deprecated attributes when a log-in passes.
warnings.simplefilter("ignore")
# A refused certificate is a case the tests make on purpose, not news.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

session_numbers = itertools.count(1)


def record(line):
    with open(options.record, "a", encoding="utf-8") as out:
        out.write(json.dumps(line) + "\n")


def tls_up(server):
    return server._tls_protocol is not None


def check_login(server, mechanism, user, passed):
    record({"session": server.number, "event": "login", "mechanism": mechanism,
            "user": user.decode("utf-8", "replace"), "passed": passed})
    return passed


def authenticator(server, session, envelope, mechanism, auth_data):
    passed = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    check_login(server, mechanism, auth_data.login, passed)
    # handled=False: the AUTH command answers 235 or 535 itself.
    return AuthResult(success=passed, handled=False, auth_data=auth_data)


def decoded_message(content):
    message = email.message_from_bytes(content, policy=email.policy.default)
    seen = {
        "event": "message",
        "headers": list(message.keys()),
        "from": str(message.get("From", "")),
        "to": [{"name": a.display_name, "address": a.addr_spec} for a in message["To"].addresses]
        if message["To"] is not None else [],
        "subject": str(message.get("Subject", "")),
        "x_priority": message.get("X-Priority"),
        "date": message.get("Date") is not None,
        "attachments": [],
    }
    body = message.get_body(preferencelist=("plain", "html"))
    if body is not None:
        seen["body_type"] = body.get_content_type()
        seen["charset"] = body.get_content_charset()
        seen["body"] = body.get_content()
    for part in message.iter_attachments():
        payload = part.get_payload(decode=True) or b""
        seen["attachments"].append({"name": part.get_filename(), "sha256": hashlib.sha256(payload).hexdigest()})
    return seen


class Recorder:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        record({"session": server.number, "command": "EHLO", "tls": tls_up(server)})
        session.host_name = hostname  # a hook of this form must set it
        return responses

    async def handle_AUTH(self, server, session, envelope, args):
        record({"session": server.number, "command": "AUTH", "mechanism": args[0], "tls": tls_up(server)})
        return MISSING  # the mechanism itself answers

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        record({"session": server.number, "command": "MAIL", "argument": address, "tls": tls_up(server)})
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        record({"session": server.number, "command": "RCPT", "argument": address})
        if options.reject == "rcpt":
            return "550 5.1.1 No such mailbox here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if options.reject == "data":
            record({"session": server.number, "event": "refused message"})
            return "550 5.7.1 Message refused"
        seen = decoded_message(envelope.content)
        seen["session"] = server.number
        record(seen)
        return "250 Message accepted"


class RecordingSMTP(SMTP):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.number = next(session_numbers)

    async def _handle_client(self):
        record({"session": self.number, "event": "connect"})
        if options.hold_greeting:
            while not os.path.exists(options.hold_greeting):
                await asyncio.sleep(0.02)
        await super()._handle_client()

    async def auth_CRAM__MD5(self, _, args):
        challenge = f"<{secrets.token_hex(8)}@peer.test>".encode()
        answer = await self.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False)
        user, _, digest = answer.partition(b" ")
        expected = hmac.new(PASSWORD, challenge, hashlib.md5).hexdigest().encode()
        passed = check_login(self, "CRAM-MD5", user, user == USER and hmac.compare_digest(digest, expected))
        # handled=False: the AUTH command answers 235 or 535 itself.
        return AuthResult(success=passed, handled=False, auth_data=LoginPassword(user, b""))


def main():
    context = None
    if options.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.cert, options.key)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Recorder()

    def factory():
        return RecordingSMTP(handler, hostname="peer.test", tls_context=context, auth_require_tls=False,
                             authenticator=authenticator, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
