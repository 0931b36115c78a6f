#!/usr/bin/python3
"""The SMTP server that tests/peers/smtp.sh runs: STARTTLS required, then a
login (AUTH PLAIN or LOGIN) with the test user, and every message accepted
is saved as it was received, one file each, in <dir>/mail/.

    smtp_peer.py <dir> <port>

Reads <dir>/user, <dir>/password, <dir>/cert.pem and <dir>/key.pem; writes
<dir>/ready once it takes connections. Runs until SIGTERM or SIGINT.
Debian's python3-aiosmtpd, hence /usr/bin/python3.
"""
import itertools
import os
import signal
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    user = open(os.path.join(folder, "user"), "rb").read().strip()
    password = open(os.path.join(folder, "password"), "rb").read().strip()
    maildir = os.path.join(folder, "mail")
    os.makedirs(maildir, exist_ok=True)
    counter = itertools.count()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            # Written aside and renamed, so a test never reads half a message.
            name = "%d-%d-%d.eml" % (time.time_ns(), os.getpid(), next(counter))
            tmp = os.path.join(maildir, "." + name + ".tmp")
            with open(tmp, "wb") as f:
                f.write(envelope.original_content)
            os.replace(tmp, os.path.join(maildir, name))
            return "250 Message accepted for delivery"

    # A refusal is "not handled", so that the server itself answers 535;
    # a handled one would leave the client waiting for an answer.
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism in ("PLAIN", "LOGIN") and isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        return AuthResult(success=True, auth_data=auth_data) if ok else AuthResult(success=False, handled=False)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    controller = Controller(
        Handler(),
        hostname="127.0.0.1",
        port=port,
        tls_context=tls,
        require_starttls=True,
        auth_required=True,
        auth_require_tls=True,
        authenticator=authenticator,
        ready_timeout=30,
    )
    controller.start()
    open(os.path.join(folder, "ready"), "w").close()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
