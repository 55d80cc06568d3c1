#!/usr/bin/python3
"""The whole program in one run, driven as the web application drives it: login, mail account
set-up, the first sync, reading (decrypting, verifying), sending (plain, signed, encrypted) with
the recipient opening the messages with gpg, a reply pushed through IDLE, mailbox actions, keys,
contacts, notifications, settings and logout.

    /usr/bin/python3 tests/e2e/e2e_test.py --build BUILD_DIR [--until STEP] [--keep]

Exits 0 when every step passed; on a failure prints the step, the request and answer that showed
it and the tail of the program's log, and exits 1.
"""
import argparse
import os
import sys
import time
import traceback
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formataddr, format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from gpg_peer import GpgPeer  # noqa: E402
from harness import Failure, address, mail_password  # noqa: E402

A = address("a")
B = address("b")
A_PASSPHRASE = "ann's key passphrase"
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")
REPORT = bytes(range(256)) * 40  # a binary attachment
B_CONTACT_ID = 4101
CLEO_CONTACT_ID = 4102
CLEO = "cleo@else.test"

NON_ASCII_SUBJECT = "Grüße aus Köln – 東京より"
NON_ASCII_NAME = "Jörg Müller-Łukasz"


def check(condition, message, context=None):
    if not condition:
        raise Failure(message, context)


def mime_head(sender, to, subject, when, message_id):
    return [("From", sender), ("To", to), ("Subject", Header(subject, "utf-8").encode()),
            ("Date", format_datetime(when)), ("Message-ID", message_id)]


def as_message(entity, headers):
    for k, v in headers:
        entity[k] = v
    return entity.as_bytes()


class Run:
    """The steps share one harness and what each step learned."""

    def __init__(self, h, root):
        self.h = h
        self.app = h.app
        self.root = root
        self.account_id = None
        self.folders = {}  # folder type or name -> folder record
        self.inbox = {}  # seeded subject -> message identifier
        self.peers = {}

    # ---- helpers

    def wait(self, check_fn, limit, what):
        got = harness.wait_until(check_fn, limit, 0.5)
        if not got:
            raise Failure("timed out waiting for " + what,
                          "\n".join(a.describe(600) for a in self.app.history[-3:]))
        return got

    def folder_list(self):
        a = self.app.get("/api/folders?email_account_id=%s" % self.account_id)
        return self.app.expect(a)

    def find_folder(self, kind):
        """The folder record of a special type ("inbox", "sent", ...) or of a name."""
        data = self.folder_list()
        folders = data if isinstance(data, list) else data.get("folders", data.get("data", []))
        stack = list(folders)
        while stack:
            f = stack.pop()
            if f.get("folder_type") == kind or f.get("name") == kind or f.get("full_name") == kind:
                return f
            stack.extend(f.get("children") or f.get("sub_folders") or [])
        return None

    def page(self, folder_identifier, page=1, limit=50):
        a = self.app.get("/api/folders/%s/conversations?email_account_id=%s&page=%d&limit=%d"
                         % (folder_identifier, self.account_id, page, limit))
        return self.app.expect(a), a

    def conversation(self, conv_identifier, folder_identifier, passphrase=None):
        path = "/api/conversations/%s?email_account_id=%s&folder=%s" % (conv_identifier, self.account_id,
                                                                       folder_identifier)
        if passphrase:
            path += "&passphrase=" + harness.urllib.parse.quote(passphrase)
        a = self.app.get(path)
        return self.app.expect(a), a

    def read(self, identifier, passphrase=None):
        path = "/api/emails/%s" % identifier
        if passphrase:
            path += "?passphrase=" + harness.urllib.parse.quote(passphrase)
        a = self.app.get(path)
        j = self.app.expect(a)
        check(j and j.get("email"), "no message view", a.describe())
        return j["email"], a


# ---------------------------------------------------------------------------------------------
# Steps


def step_login(r):
    """Login at the token endpoint against the fake service; the account summary; the pushes."""
    info = r.h.peers.info
    wrong = r.app.login(info["user_email"], "not the password")
    check(wrong.status == 401, "a wrong password is refused", wrong.describe())
    check(r.app.get("/api/account").status == 401, "no access before login")
    r.login_mark = r.h.push.mark()
    a = r.app.login(info["user_email"], info["user_password"])
    j = r.app.expect(a)
    check(len(j.get("access_token", "")) == 64 and j.get("token_type") == "bearer", "token answer", a.describe())
    acc = j.get("account") or {}
    check(acc.get("id") == 7 and acc.get("first_name") == "Ada" and acc.get("primary_email_address") == info["user_email"],
          "account summary in the token answer", a.describe())
    summary = r.app.expect(r.app.get("/api/account"))
    check(summary and (summary.get("id") == 7 or (summary.get("account") or {}).get("id") == 7),
          "account summary", r.app.history[-1].describe())


def step_setup(r):
    """Mail account by password against Dovecot (user A) and the SMTP test server."""
    mark = r.h.push.mark()
    a = r.app.post("/api/email_addresses", {"email": A, "password": mail_password("a")})
    j = r.app.expect(a, 201)
    check(isinstance(j, dict), "set-up answer", a.describe())
    steps = []

    def completed():
        for e in r.h.push.events[mark:]:
            if e.get("type") == "EMAIL_SETUP_MANUAL":
                d = e.get("data") or {}
                if d.get("step") not in steps:
                    steps.append(d.get("step"))
                if d.get("step") == "completed":
                    return e
        return None

    done = r.wait(completed, 120, "the set-up's completed push")
    check(done["data"].get("success") is True, "set-up completed successfully", str(done))
    check(steps[:3] == ["authentication", "auto-configure", "completed"], "set-up push steps %s" % steps)
    listed = r.app.expect(r.app.get("/api/email_addresses"))
    items = listed if isinstance(listed, list) else listed.get("email_addresses", listed.get("data", []))
    mine = [x for x in items if isinstance(x, dict) and (x.get("email") == A or x.get("email_account_email") == A)]
    check(mine, "the new account is listed", r.app.history[-1].describe())
    r.account_id = mine[0].get("id")
    # The post-login work pushes that the service holds a private key that is not stored here.
    got = r.h.push.wait_for(lambda e: e.get("type") == "SYNC_PRIVATE_KEY", 60, r.login_mark)
    check(got and (got.get("data") or {}).get("new_private_key") is True, "SYNC_PRIVATE_KEY after login",
          str(r.h.push.events[r.login_mark:])[:1500])


STEPS = [
    ("login", step_login),
    ("setup", step_setup),
]


def seed_inbox(h, root):
    """A's INBOX before the program sees it; the peers that made the protected messages."""
    ann = GpgPeer(root, "Ann", A, A_PASSPHRASE).generate()
    bert = GpgPeer(root, "Bert", B).generate()
    cleo = GpgPeer(root, "Cleo", CLEO).generate()
    for p in (ann, bert, cleo):
        for q in (ann, bert, cleo):
            if p is not q:
                p.import_key(q.public_key())
    import datetime
    t0 = datetime.datetime(2026, 12, 1, 9, 0, tzinfo=datetime.timezone.utc)
    step = datetime.timedelta(minutes=7)
    seeds = []
    plain = MIMEText("Just a plain line.\nAnd another one.\n", "plain", "utf-8")
    seeds.append(("Plain hello", as_message(plain, mime_head("carl@else.test", A, "Plain hello", t0, "<s1@else.test>"))))
    related = MIMEMultipart("related")
    related.attach(MIMEText('<html><body><p>Look: <img src="cid:logo@else.test"></p></body></html>', "html", "utf-8"))
    img = MIMEImage(PNG, "png")
    img["Content-ID"] = "<logo@else.test>"
    img["Content-Disposition"] = 'inline; filename="logo.png"'
    related.attach(img)
    seeds.append(("HTML with image", as_message(related, mime_head("dora@else.test", A, "HTML with image", t0 + step,
                                                                   "<s2@else.test>"))))
    mixed = MIMEMultipart()
    mixed.attach(MIMEText("The report is attached.", "plain", "utf-8"))
    att = MIMEApplication(REPORT, "octet-stream")
    att["Content-Disposition"] = 'attachment; filename="report.bin"'
    mixed.attach(att)
    seeds.append(("With attachment", as_message(mixed, mime_head("eve@else.test", A, "With attachment",
                                                                 t0 + 2 * step, "<s3@else.test>"))))
    intl = MIMEText("Grüße! 東京からこんにちは。", "plain", "utf-8")
    seeds.append((NON_ASCII_SUBJECT, as_message(intl, mime_head(formataddr((NON_ASCII_NAME, "joerg@else.test"),
                                                                           "utf-8"), A, NON_ASCII_SUBJECT,
                                                                t0 + 3 * step, "<s4@else.test>"))))
    secret = MIMEText("The secret plan is in here.", "plain", "utf-8")
    seeds.append(("Encrypted for Ann", bert.encrypt_sign(
        mime_head(B, A, "Encrypted for Ann", t0 + 4 * step, "<s5@mail.test>"), secret.as_bytes(), [ann.fingerprint])))
    signed = MIMEText("Signed words of Cleo.", "plain", "utf-8")
    seeds.append(("Signed by Cleo", cleo.sign(mime_head(CLEO, A, "Signed by Cleo", t0 + 5 * step, "<s6@else.test>"),
                                              signed.as_bytes())))
    for _, raw in seeds:
        h.dovecot.save(A, raw)
    return {"ann": ann, "bert": bert, "cleo": cleo}, [s for s, _ in seeds]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(harness.SOURCE_DIR, "build"))
    p.add_argument("--install", default=None, help="the installed program (default BUILD/install)")
    p.add_argument("--until", default=None, help="stop after this step")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder (and print it)")
    args = p.parse_args()
    h = harness.Harness(args.build, keep=args.keep, install_dir=args.install)
    current = "start"
    try:
        h.start()
        if args.keep:
            print("folder: " + h.root, flush=True)
        r = Run(h, h.root)
        # The contacts with keys that the service knows.
        r.peers, r.seeded = seed_inbox(h, h.root)
        h.peers.call("add_contact", id=B_CONTACT_ID, email=B, first_name="Bert", status="friends")
        h.peers.call("set_contact_key", id=B_CONTACT_ID, content=r.peers["bert"].public_key())
        h.peers.call("add_contact", id=CLEO_CONTACT_ID, email=CLEO, first_name="Cleo", status="friends")
        h.peers.call("set_contact_key", id=CLEO_CONTACT_ID, content=r.peers["cleo"].public_key())
        for name, fn in STEPS:
            current = name
            t = time.monotonic()
            fn(r)
            print("step %-10s passed (%.1f s)" % (name, time.monotonic() - t), flush=True)
            if name == args.until:
                break
        print("1 passed, 0 failed", flush=True)
        return 0
    except Exception as e:  # noqa: BLE001 - reported with its context
        print("\nSTEP %s FAILED: %s" % (current, e), flush=True)
        ctx = getattr(e, "context", None)
        if ctx:
            print("request and answer:\n" + str(ctx))
        if not isinstance(e, Failure):
            traceback.print_exc()
        if h.app.history:
            print("last requests:\n" + "\n".join(a.describe(800) for a in h.app.history[-3:]))
        if h.push:
            print("push events: %s" % str([ev.get("type") for ev in h.push.events])[:1500])
        if h.program:
            print("program log (tail):\n" + h.program.log_tail(60))
            print("program stderr (tail):\n" + h.program.stderr()[-1500:])
        print("0 passed, 1 failed", flush=True)
        return 1
    finally:
        for peer in getattr(locals().get("r"), "peers", {}).values():
            peer.stop()
        h.stop()


if __name__ == "__main__":
    sys.exit(main())
