#!/usr/bin/python3
"""A throw-away SMTP submission server for the tests.

Listens on a free port of 127.0.0.1 with STARTTLS (required), implicit TLS
or no TLS at all, wants AUTH from one test user, and stores every accepted
message in the folder as N.eml (the bytes as received) with N.json (the
envelope). Prints "READY <port>" once it answers, and stops when its stdin
closes.

Recipients whose local part starts with "refuse" are refused at RCPT TO; a
message to one starting with "stall" is never answered after its content.
One starting with "greylist" is put off with a 450 the first time it is
named, as greylisting servers do; one starting with "busy" is put off with a
451 every time, its text counting the attempts. --size-limit announces that
SIZE in EHLO and holds messages to it; --smtputf8 announces SMTPUTF8 (RFC
6531). The envelope file also keeps the MAIL FROM parameters.
One to "hold..." is answered after its content only once the file
"release" is in the folder; the file "holding" says one is waiting.
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Mailbox:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()
        self.greylisted = set()
        self.busy = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        name = address.lower()
        if name.startswith("refuse"):
            return "550 5.1.1 <%s>: Recipient address rejected: no such user" % address
        if name.startswith("greylist") and name not in self.greylisted:
            self.greylisted.add(name)
            return "450 4.7.1 Greylisted, try again in 60 seconds"
        if name.startswith("busy"):
            self.busy += 1
            return "451 4.3.0 Busy, attempt %d" % self.busy
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(a.lower().startswith("stall") for a in envelope.rcpt_tos):
            await asyncio.sleep(3600)
        if any(a.lower().startswith("hold") for a in envelope.rcpt_tos):
            # The test can tell the message is in hand and not yet answered.
            open(os.path.join(self.folder, "holding"), "w").close()
            release = os.path.join(self.folder, "release")
            while not os.path.exists(release):
                await asyncio.sleep(0.02)
        with self.lock:
            self.count += 1
            number = self.count
        base = os.path.join(self.folder, "%04d" % number)
        content = envelope.original_content
        with open(base + ".eml.part", "wb") as f:
            f.write(content)
        with open(base + ".json.part", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "options": envelope.mail_options}, f)
        # The test looks for .json; it appears last, once both are whole.
        os.rename(base + ".eml.part", base + ".eml")
        os.rename(base + ".json.part", base + ".json")
        return "250 2.0.0 OK queued as %d" % number


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--security", choices=["starttls", "tls", "none"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--login-only", action="store_true", help="offer AUTH LOGIN but not PLAIN")
    parser.add_argument("--size-limit", type=int, help="the SIZE announced and enforced")
    parser.add_argument("--smtputf8", action="store_true", help="announce and take SMTPUTF8")
    args = parser.parse_args()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        return AuthResult(success=ok, handled=False)

    options = dict(authenticator=authenticator, auth_required=True, server_hostname="localhost")
    if args.login_only:
        options.update(auth_exclude_mechanism=["PLAIN"])
    if args.size_limit:
        options.update(data_size_limit=args.size_limit)
    # The controller announces SMTPUTF8 unless told otherwise.
    options.update(enable_SMTPUTF8=args.smtputf8)
    if args.security != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    if args.security == "starttls":
        options.update(tls_context=context, require_starttls=True)
    elif args.security == "tls":
        # aiosmtpd hides AUTH on an implicit-TLS socket unless told it is fine.
        options.update(ssl_context=context, auth_require_tls=False)
    else:
        options.update(auth_require_tls=False)

    handler = Mailbox(args.folder)
    controller = None
    for _ in range(20):
        port = free_port()
        try:
            controller = Controller(handler, hostname="127.0.0.1", port=port, **options)
            controller.start()
            break
        except Exception:
            controller = None
    if controller is None:
        print("FAILED no port", flush=True)
        return 1

    print("READY %d" % port, flush=True)
    # The test closes our stdin (or dies): that is the end.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
