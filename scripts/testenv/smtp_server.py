#!/usr/bin/python3
"""SMTP test server on a free loopback port (python3-aiosmtpd), for integration tests.

  smtp_server.py certs DIR
      writes a throwaway CA (ca.pem), a server certificate for localhost/127.0.0.1 signed by it
      (server.pem, server.key) and a self-signed one (self.pem, self.key), using openssl.

  smtp_server.py serve --spool DIR [--mode plain|starttls|tls] [--cert F --key F]
                 [--user U --password P] [--login U:P ...] [--oauth-user U --token T] [--refuse-ehlo]
                 [--aiosmtpd-prompts] [--exclude-auth PLAIN,XOAUTH2] [--offer-starttls]
                 [--drop-after-data] [--delay-data-reply S] [--refuse-while FILE]
      prints "PORT <n>" once listening, then serves until terminated. Each delivered message
      is stored as <n>.eml with <n>.json beside it (envelope, TLS state, login); every session
      ended by QUIT adds a line to sessions.jsonl. Recipients starting with "reject" get 550,
      with "forward" 251. --offer-starttls makes an implicit-TLS server list STARTTLS as well.
      --drop-after-data closes the connection just after the 250 to DATA; --delay-data-reply S
      stores the message and waits S seconds before that 250. --refuse-while FILE answers every
      DATA with 554 (nothing stored) while FILE exists, so a test can refuse mail on demand.
      --deliver-dovecot CONF also saves every accepted message into the INBOX of each recipient
      that is a user of that Dovecot (doveadm -c CONF save -u RCPT); the spool files stay.
"""
import argparse
import asyncio
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def make_certs(d):
    os.makedirs(d, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kestrune Test CA",
        "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
        "-keyout", "self.key", "-out", "self.pem", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")


def is_tls(server, session):
    # STARTTLS sets session.ssl; implicit TLS shows only on the transport.
    return session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.args.refuse_while and os.path.exists(self.args.refuse_while):
            return "554 5.7.1 Message refused for now"
        self.count += 1
        base = os.path.join(self.args.spool, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "tls": is_tls(server, session),
            "login": session.auth_data if isinstance(session.auth_data, str) else None,
            "helo": session.host_name,
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        if self.args.deliver_dovecot:
            deliver_dovecot(self.args.deliver_dovecot, envelope.rcpt_tos, envelope.original_content or envelope.content)
        if self.args.delay_data_reply:
            await asyncio.sleep(self.args.delay_data_reply)
        if self.args.drop_after_data:
            asyncio.get_event_loop().call_later(0.05, server.transport.close)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        if address.startswith("forward"):
            return "251 2.1.5 User not local; will forward"
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        # One line per session that ended with QUIT: what the client achieved on it.
        rec = {"tls": is_tls(server, session),
               "login": session.auth_data if isinstance(session.auth_data, str) else None}
        with open(os.path.join(self.args.spool, "sessions.jsonl"), "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "221 Bye"

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False)
        try:
            blob = base64.b64decode(args[1], validate=True).decode()
        except Exception:
            return AuthResult(success=False)
        want = "user=%s\x01auth=Bearer %s\x01\x01" % (self.args.oauth_user, self.args.token)
        if self.args.token and blob == want:
            return AuthResult(success=True, auth_data="XOAUTH2:" + self.args.oauth_user)
        report = json.dumps({"status": "401", "schemes": "bearer", "scope": "https://mail.example/"})
        await server.challenge_auth(report)  # the client answers "*", which gets 501
        return AuthResult(success=False, handled=True)


def deliver_dovecot(conf, recipients, content):
    # A recipient that the Dovecot does not know is left to the spool alone.
    for rcpt in recipients:
        known = subprocess.run(["doveadm", "-c", conf, "user", rcpt], capture_output=True)
        if known.returncode != 0:
            continue
        subprocess.run(["doveadm", "-c", conf, "save", "-u", rcpt], input=content, capture_output=True, check=False)


def authenticator(args):
    def check(server, session, envelope, mechanism, auth_data):
        logins = [(args.user, args.password)] if args.user is not None else []
        for pair in args.login or []:
            name, _, password = pair.partition(":")
            logins.append((name, password))
        for name, password in logins:
            if auth_data.login == name.encode() and auth_data.password == password.encode():
                return AuthResult(success=True, auth_data=mechanism + ":" + name)
        return AuthResult(success=False, handled=False)
    return check


def serve(args):
    tls_ctx = None
    if args.mode in ("starttls", "tls"):
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_ctx.load_cert_chain(args.cert, args.key)

    class Server(SMTP):
        if not args.aiosmtpd_prompts:
            AuthLoginUsernameChallenge = "Username:"
            AuthLoginPasswordChallenge = "Password:"

        if args.refuse_ehlo:
            async def smtp_EHLO(self, hostname):
                await self.push("502 5.5.2 EHLO not accepted here")

    handler = Handler(args)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return Server(handler, hostname="test.local",
                      tls_context=tls_ctx if args.mode == "starttls" or args.offer_starttls else None,
                      auth_require_tls=False, authenticator=authenticator(args), loop=loop,
                      auth_exclude_mechanism=[m for m in args.exclude_auth.split(",") if m])

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    server = loop.run_until_complete(
        loop.create_server(factory, sock=sock, ssl=tls_ctx if args.mode == "tls" else None))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()
    server.close()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("certs")
    c.add_argument("dir")
    s = sub.add_parser("serve")
    s.add_argument("--spool", required=True)
    s.add_argument("--mode", default="plain", choices=["plain", "starttls", "tls"])
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--user")
    s.add_argument("--password", default="")
    s.add_argument("--login", action="append", help="another accepted USER:PASSWORD (repeatable)")
    s.add_argument("--oauth-user", default="")
    s.add_argument("--token", default="")
    s.add_argument("--refuse-ehlo", action="store_true")
    s.add_argument("--exclude-auth", default="", help="comma-separated mechanisms not offered")
    s.add_argument("--aiosmtpd-prompts", action="store_true")
    s.add_argument("--offer-starttls", action="store_true")
    s.add_argument("--drop-after-data", action="store_true", help="close the connection right after the 250 to DATA")
    s.add_argument("--delay-data-reply", type=float, default=0, help="seconds to wait before the 250 to DATA")
    s.add_argument("--refuse-while", metavar="FILE", help="refuse every message while FILE exists")
    s.add_argument("--deliver-dovecot", metavar="CONF", help="also save each message for the Dovecot users among the recipients")
    a = p.parse_args()
    if a.cmd == "certs":
        make_certs(a.dir)
    else:
        serve(a)


if __name__ == "__main__":
    sys.exit(main())
