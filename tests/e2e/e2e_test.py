#!/usr/bin/python3
"""The whole program in one run, driven as the web application drives it: login, mail account
set-up, the first sync, reading (decrypting, verifying), mail the service holds opened before its
IMAP copy has a UID, sending (plain, signed, encrypted) with
the recipient opening the messages with gpg, a reply pushed through IDLE, mailbox actions, keys,
keys (each way a secret key enters the store, an import the service refuses, imports cut by a quit,
generations the service or the store refused), contacts, notifications, settings and logout.

    /usr/bin/python3 tests/e2e/e2e_test.py --build BUILD_DIR [--until STEP] [--keep]

Exits 0 when every step passed; on a failure prints the step, the request and answer that showed
it and the tail of the program's log, and exits 1.
"""
import argparse
import datetime
import email
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formataddr, format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import mail_files  # noqa: E402
from gpg_peer import GpgPeer  # noqa: E402
from harness import Failure, address, mail_password  # noqa: E402

A = address("a")
B = address("b")
A_PASSPHRASE = "ann's key passphrase"
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")
REPORT = bytes(range(256)) * 40  # a binary attachment
# An attachment name longer than a file name may be (88 three-byte characters and ".txt").
LONG_NAME = "報" * 88 + ".txt"
LONG_NOTES = b"notes under a long name\n"
PLAN = bytes(range(7, 256)) * 33  # the attachment of a protected message
PROTECTED_ID = "s7@mail.test"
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

    done = r.wait(completed, harness.LOADED_WAIT, "the set-up's completed push")
    check(done["data"].get("success") is True, "set-up completed successfully", str(done))
    check(steps[:3] == ["authentication", "auto-configure", "completed"], "set-up push steps %s" % steps)
    listed = r.app.expect(r.app.get("/api/email_addresses"))
    items = listed if isinstance(listed, list) else listed.get("email_addresses", listed.get("data", []))
    mine = [x for x in items if isinstance(x, dict) and (x.get("email") == A or x.get("email_account_email") == A)]
    check(mine, "the new account is listed", r.app.history[-1].describe())
    r.account_id = mine[0].get("id")
    # The post-login work pushes that the service holds a private key that is not stored here.
    got = r.h.push.wait_for(lambda e: e.get("type") == "SYNC_PRIVATE_KEY", harness.LOADED_WAIT, r.login_mark)
    check(got and (got.get("data") or {}).get("new_private_key") is True, "SYNC_PRIVATE_KEY after login",
          str(r.h.push.events[r.login_mark:])[:1500])


def step_sync(r):
    """The first sync: page 1 of INBOX lists every seeded message, newest first."""
    # The set-up's "completed" comes before its first folder fetch has stored the folders: on a
    # busy machine the list may still be empty or partial.
    kinds = ("inbox", "sent", "drafts", "trash", "archive", "junk")
    r.wait(lambda: all(r.find_folder(kind) for kind in kinds), harness.LOADED_WAIT, "the folders of the first fetch")
    inbox = r.find_folder("inbox")
    check(inbox, "an INBOX folder", r.app.history[-1].describe())
    r.folders["inbox"] = inbox
    for kind in ("sent", "drafts", "trash", "archive", "junk"):
        r.folders[kind] = r.find_folder(kind)
        check(r.folders[kind], "a %s folder" % kind, r.app.history[-1].describe())

    def listed():
        j, a = r.page(inbox["identifier"])
        subjects = [c.get("subject") for c in j.get("conversations", [])]
        return (j, a) if sorted(subjects) == sorted(r.seeded) else None

    j, a = r.wait(listed, harness.LOADED_WAIT, "the seeded messages on page 1 of INBOX")
    rows = j["conversations"]
    check([c["subject"] for c in rows] == list(reversed(r.seeded)), "newest first", a.describe())
    check(j["meta"].get("total") == len(r.seeded) and j["meta"].get("folder_type") == "inbox", "page meta",
          a.describe())
    by = {c["subject"]: c for c in rows}
    check(by[NON_ASCII_SUBJECT]["from_name"] == NON_ASCII_NAME, "non-ASCII sender name", a.describe())
    check(sorted(x["filename"] for x in by["With attachment"]["attachments"]) == sorted(["report.bin", LONG_NAME]),
          "attachments listed with their whole names", a.describe())
    check(by["Encrypted for Ann"]["is_locked"] == 1, "the encrypted message is locked", a.describe())
    check(by["Signed by Cleo"]["is_signed"] == 1, "the signed message is marked signed", a.describe())
    check(all(c["is_read"] == 0 for c in rows), "all unread", a.describe())
    r.conversations = {c["subject"]: c["identifier"] for c in rows}


def find_messages(detail):
    """The message objects of a conversation answer."""
    conv = (detail or {}).get("conversation") or {}
    return [m for m in conv.get("emails") or [] if isinstance(m, dict)]


def message_of(r, subject, folder="inbox", conv=None):
    """The identifier of the (newest) message with that subject in a conversation of the folder."""
    conv = conv or r.conversations[subject]
    j, a = r.conversation(conv, r.folders[folder]["identifier"])
    msgs = [m for m in find_messages(j) if m.get("subject") == subject]
    check(msgs, "the message %r in its conversation" % subject, a.describe(3000))
    return msgs[0]["identifier"]


def step_key_import(r):
    """A's key pair, made by gpg, imported as the web application uploads a key file."""
    ann = r.peers["ann"]
    a = r.app.post("/api/keys", {"passphrase": A_PASSPHRASE},
                   files={"pgp_file": ("ann.asc", ann.secret_key().encode(), "application/pgp-keys")})
    j = r.app.expect(a, 201)
    check(j["key"]["key_id"] == ann.fingerprint[-16:], "the imported key", a.describe())
    pub = r.app.expect(r.app.get("/api/keys/public_key"))
    check(pub["key"]["key_id"] == ann.fingerprint[-16:], "the imported key is the active one",
          r.app.history[-1].describe())


def start_again(r, while_stopped=lambda: None):
    """Starts the stopped program again (after `while_stopped`), with a new push channel."""
    while_stopped()
    r.run_log_start = len(r.h.program.log())
    r.h.program.start()
    r.h.connect_push()
    # A request with the new channel's cookie gives its session the login the pushes need.
    r.app.expect(r.app.get("/api/account"))


def held_import(r, name, peer, while_stopped=lambda: None):
    """The peer's key file imported while the service holds the upload; the user quits (SIGTERM)
    meanwhile. The service then takes the upload whose answer was lost, and the program starts
    again. Answers the key id."""
    key_id, secret = peer.fingerprint[-16:], peer.secret_key()
    r.h.peers.call("hold", method="POST", path="keys")
    outcome = []

    def send():
        try:
            outcome.append(import_key(r, name, secret, peer.passphrase))
        except OSError as e:  # the program went away with the request
            outcome.append(e)
    t = threading.Thread(target=send)
    t.start()
    try:
        r.wait(lambda: r.h.peers.call("held")["held"] == 1, harness.LOADED_WAIT, "the key upload waiting at the service")
        check(r.h.program.stop() == 0, "a normal quit while the import waits")
    finally:
        r.h.peers.call("release")
        t.join(harness.LOADED_WAIT)
    check(not any(getattr(a, "status", 0) == 201 for a in outcome), "the cut import was not answered as done",
          str(outcome))
    start_again(r, while_stopped)
    rows = sorted(r.h.program.query("SELECT key_type, is_active, COALESCE(server_key_id, 0) FROM pgp_key "
                                    "WHERE key_id = ?", (key_id,)))
    check(rows == [("private", 0, 0), ("public", 0, 0)], "the cut import left its rows unused", str(rows))
    return key_id


def step_key_import_cut(r):
    """The first key: its import is cut by a quit while the service holds the upload. After the
    start the user has no key yet; the next step imports the same file, and the one after reads
    mail to it with its passphrase."""
    held_import(r, "ann.asc", r.peers["ann"])
    a = r.app.get("/api/keys/public_key")
    check(a.status == 404, "no active key after the cut import", a.describe())


def step_read(r):
    """Reading each seeded message: bodies, inline image, attachment, non-ASCII, decryption with
    the passphrase, signature verification."""
    ids = {s: message_of(r, s) for s in r.seeded}
    r.message_ids = ids

    v, a = r.read(ids["Plain hello"])
    check("Just a plain line." in v["detailed_content"], "plain body", a.describe())

    v, a = r.read(ids["HTML with image"])
    body = v["detailed_content"]
    check("Look:" in body and "cid:" not in body and "attachment/download/" in body, "inline image address",
          a.describe())
    img_path = "/attachment/download/" + body.split("attachment/download/")[1].split('"')[0]
    img = r.app.get(img_path)
    check(img.status == 200 and img.body == PNG, "inline image served intact", img.describe(200))

    v, a = r.read(ids["With attachment"])
    atts = [x for x in v.get("attachments", []) if x.get("filename", x.get("file_name")) == "report.bin"]
    check(atts, "the attachment in the view", a.describe())
    got = r.app.get("/api/email_attachment/%s" % atts[0]["id"])
    check(got.status == 200 and got.body == REPORT, "attachment downloaded intact", got.describe(200))
    longs = [x for x in v.get("attachments", []) if x.get("filename", x.get("file_name")) == LONG_NAME]
    check(longs, "the attachment with a long name in the view", a.describe())
    got = r.app.get("/api/email_attachment/%s" % longs[0]["id"])
    check(got.status == 200 and got.body == LONG_NOTES, "the attachment with a long name downloaded intact",
          got.describe(200))

    v, a = r.read(ids[NON_ASCII_SUBJECT])
    check(v["subject"] == NON_ASCII_SUBJECT and "東京からこんにちは" in v["detailed_content"], "non-ASCII subject and body",
          a.describe())
    check(NON_ASCII_NAME in json_text(v), "non-ASCII sender name", a.describe())

    # The key import remembered its passphrase: typed passphrases only from here on.
    r.app.expect(r.app.put("/api/account/settings", {"name": "remember_passphrase", "value": "never"}), 204)
    v, a = r.read(ids["Encrypted for Ann"])
    check(v.get("is_locked") == 1 and v.get("error") == "Could not decrypt email"
          and "secret plan" not in v.get("detailed_content", ""), "locked without the passphrase", a.describe())
    v, a = r.read(ids["Encrypted for Ann"], A_PASSPHRASE)
    check(not v.get("error") and "The secret plan is in here." in v["detailed_content"], "decrypted with it",
          a.describe())
    check(v.get("is_signed") == 1 and v.get("is_verified") == 1, "the encrypted message's signature verified",
          a.describe())

    read_protected_parts(r, ids["Encrypted with parts"])

    v, a = r.read(ids["Signed by Cleo"])
    check("Signed words of Cleo." in v["detailed_content"], "signed body", a.describe())
    check(v.get("is_signed") == 1 and v.get("is_verified") == 1, "Cleo's signature verified", a.describe())


def held_message(serial, number, body):
    """A message the service holds for A, in the service's full form."""
    return {"id": number, "subject": "Held " + serial, "status": "received", "serial_num": serial,
            "time_sent": "2026-12-15T10:20:30Z", "expiration_time": "2030-01-01T00:00:00Z",
            "has_attachment": False, "mailbox": {"email": A}, "imap_synch_id": 0,
            "sender": {"name": "Bert", "email": B, "public-key": ""},
            "recipients": {"to": [{"name": "Ann", "email": A, "status": "received", "public-key": ""}],
                           "cc": [], "bcc": []},
            "message": {"body": body, "attachment": None, "attachments": [], "password_attachment": ""}}


def step_held(r):
    """Protected mail the service holds for A: the import writes each message's copy and encrypted
    body here before its IMAP copy has a UID. While the service holds the details of the second
    one (the import waits before its append), the first opens as it is stored, decrypted."""
    words = "Held for Ann by the service."
    entity = ("Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n" % words).encode()
    armored = r.peers["bert"].gpg("--armor", "--encrypt", "--recipient", r.peers["ann"].fingerprint,
                                  input=entity).stdout.decode()
    serials = ("SN-E2E-1", "SN-E2E-2")
    copies_sql = "SELECT identifier, COALESCE(unique_identifier, '') FROM email WHERE kez_message_id = ?"
    r.h.peers.call("hold", method="GET", path="encrypted_emails/" + serials[1])
    try:
        for n, serial in enumerate(serials):
            r.h.peers.call("add_held_message", details=held_message(serial, 9101 + n, armored))
        # The service's notice: the IDLE pass that brings it asks the service for held mail.
        when = datetime.datetime.now(datetime.timezone.utc)
        r.h.dovecot.save(A, as_message(MIMEText("Protected mail waits for you.", "plain", "utf-8"),
                                       mime_head("notice@else.test", A, "Protected mail", when, "<held-1@else.test>")))
        r.wait(lambda: r.h.peers.call("held")["held"] == 1, harness.LOADED_WAIT, "the import waiting for the second message's details")
        rows = r.h.program.query(copies_sql, (serials[0],))
        check(len(rows) == 1 and rows[0][1] == "", "the first held message stored here without a UID", str(rows))
        v, a = r.read(rows[0][0], A_PASSPHRASE)
        check(not v.get("error") and words in v.get("detailed_content", ""), "it opens as stored, decrypted",
              a.describe(3000))
    finally:
        r.h.peers.call("release")

    def with_uids():
        rows = [row for serial in serials for row in r.h.program.query(copies_sql, (serial,))]
        return len(rows) == 2 and all(uid for _, uid in rows)
    r.wait(with_uids, harness.LOADED_WAIT, "both held messages appended to INBOX and stored with their UIDs")


def read_protected_parts(r, identifier):
    """An OpenPGP/MIME message with an inline image and an attachment, opened with the
    passphrase (twice): the image's link and the attachment answer with their bytes."""
    for opening in ("first", "second"):
        v, a = r.read(identifier, A_PASSPHRASE)
        body = v["detailed_content"]
        check(not v.get("error") and "The plan, with a chart:" in body, "%s opening decrypted" % opening, a.describe())
        check("cid:" not in body and "attachment/download/" in body, "the inline image's address", a.describe())
        img = r.app.get("/attachment/download/" + body.split("attachment/download/")[1].split('"')[0])
        check(img.status == 200 and img.body == PNG, "the decrypted inline image served intact", img.describe(200))
        atts = [x for x in v.get("attachments", []) if x.get("filename") == "plan.bin"]
        check(len(atts) == 1, "the decrypted attachment listed once", a.describe())
        got = r.app.get("/api/email_attachment/%s" % atts[0]["id"])
        check(got.status == 200 and got.body == PLAN, "the decrypted attachment downloaded intact", got.describe(200))
    r.protected_files = protected_files(r)
    check(len(r.protected_files) >= 3, "the protected message's files", str(r.protected_files))
    check(not mail_files.mismatches(r.h.program.database, r.h.program.mail_dir), "files and rows agree once opened",
          str(mail_files.mismatches(r.h.program.database, r.h.program.mail_dir)))


def protected_files(r):
    """The files the store names for the protected message: its stored parts and the decrypted ones."""
    rows = r.h.program.query("SELECT attachment_path FROM email_attachment WHERE message_id = ?", (PROTECTED_ID,))
    rows += r.h.program.query("SELECT encrypted_data_file_name FROM kez_email_data WHERE message_id = ?",
                              (PROTECTED_ID,))
    return sorted({p for (p,) in rows if p})


def json_text(v):
    import json
    return json.dumps(v, ensure_ascii=False)


def b_messages(r):
    return r.h.dovecot.messages(B, "INBOX", "uid hdr.subject hdr.message-id")


def wait_b(r, subject):
    """The raw copy in B's INBOX of the message with that subject."""
    def arrived():
        for m in b_messages(r):
            if m["subject"] == subject:
                return m
        return None
    m = r.wait(arrived, harness.LOADED_WAIT, "%r in B's mailbox" % subject)
    raw = r.h.dovecot.doveadm("fetch", "-u", B, "text", "mailbox", "INBOX", "uid", m["uid"]).stdout
    if raw.startswith(b"text:\n"):
        raw = raw[len(b"text:\n"):]
    return raw, m


def upload(r, name, data):
    a = r.app.post("/api/email_attachment", {"inline": "0"}, files={"file": (name, data, "application/octet-stream")})
    j = r.app.expect(a)
    check(j["attachment"]["file_size"] == len(data), "upload size", a.describe())
    return str(j["attachment"]["id"])


NOTES = bytes(range(255, -1, -1)) * 17


# A file of the user's may bear any name, the signature's too: it goes as the user's file.
ATTACHMENT_NAMES = ("notes.bin", "signature.asc")


def step_send(r):
    """Plain, signed and OpenPGP-encrypted messages to B, each with a file of each name; B opens
    them with gpg. Drafts with a file of each name read back whole through REST."""
    bert, ann = r.peers["bert"], r.peers["ann"]
    base = {"to": B, "email_account_id": str(r.account_id)}
    cases = [
        ("Plain to Bert", {"content": "<p>Hello Bert, plain.</p>"}, False, False),
        ("Signed to Bert", {"content": "<p>Hello Bert, signed.</p>", "is_signed": "1",
                            "passphrase": A_PASSPHRASE}, True, False),
        ("Sealed to Bert", {"content": "<p>Hello Bert, sealed.</p>", "is_encrypted": "1", "is_signed": "1",
                            "passphrase": A_PASSPHRASE}, True, True),
    ]
    for road, fields, signed, encrypted in cases:
        for name in ATTACHMENT_NAMES:
            subject = road if name == ATTACHMENT_NAMES[0] else "%s (%s)" % (road, name)
            att = upload(r, name, NOTES)
            mark = r.h.push.mark()
            a = r.app.post("/api/emails/send", dict(base, subject=subject, attachments=att, **fields))
            check(a.status == 201 and a.json() == "success", "send %r" % subject, a.describe())
            raw, _ = wait_b(r, subject)
            opened = bert.open(raw)
            ctx = "%r: %r\n%s" % (subject, opened, raw[:3000].decode(errors="replace"))
            check(opened.encrypted == encrypted, "encrypted as asked", ctx)
            check(opened.signed == signed, "signed as asked", ctx)
            if signed:
                check(opened.good_signature and opened.signer == ann.fingerprint, "A's good signature", ctx)
            text = fields["content"][3:-4]
            check(any(text in t for t in opened.texts), "the body reaches B", ctx)
            check(opened.attachments.get(name) == NOTES, "the attachment %r intact" % name, ctx)
            sent = r.h.push.wait_for(lambda e: e.get("type") == "EMAIL_SENT", harness.LOADED_WAIT, mark)
            check(sent, "EMAIL_SENT pushed", str([e.get("type") for e in r.h.push.events[mark:]]))
    r.sealed_raw = wait_b(r, "Sealed to Bert")[0]

    for name in ATTACHMENT_NAMES:
        subject = "Draft holding %s" % name
        mark = r.h.push.mark()
        a = r.app.post("/api/emails/send", dict(base, subject=subject, content="<p>%s</p>" % subject, is_draft="1",
                                                attachments=upload(r, name, NOTES)))
        check(a.status == 201, "draft %r saved" % subject, a.describe())
        saved = r.h.push.wait_for(lambda e: e.get("type") == "DRAFT_SAVED", harness.LOADED_WAIT, mark)
        check(saved, "DRAFT_SAVED pushed", str([e.get("type") for e in r.h.push.events[mark:]]))
        v, a = r.read(saved["data"]["identifier"])
        atts = [x for x in v.get("attachments", []) if x.get("filename") == name]
        check(len(atts) == 1 and v.get("has_attachment") == 1, "the draft lists %r" % name, a.describe())
        got = r.app.get("/api/email_attachment/%s" % atts[0]["id"])
        check(got.status == 200 and got.body == NOTES, "the draft's %r downloaded intact" % name, got.describe(200))
        on_server = [m for m in r.h.dovecot.raw_messages(A, "Drafts")
                     if harness.decode_header_text(email.message_from_bytes(m).get("Subject", "")) == subject]
        check(len(on_server) == 1, "the draft in the server's Drafts", str(len(on_server)))
        parts = [p for p in email.message_from_bytes(on_server[0]).walk()
                 if not p.is_multipart() and harness.decode_header_text(p.get_filename() or "") == name]
        check(len(parts) == 1 and parts[0].get_payload(decode=True) == NOTES, "the server's draft holds %r" % name,
              on_server[0][:3000].decode(errors="replace"))


def with_headers(raw, **fields):
    """The message bytes with the named header fields (Message_ID for Message-ID) given new
    values, the body untouched."""
    import re
    cut = re.search(rb"\r?\n\r?\n", raw)
    head, body = raw[:cut.start()], raw[cut.start():]
    names = {k.replace("_", "-").lower(): v for k, v in fields.items()}
    out, skip = [], False
    for line in re.split(rb"\r?\n", head):
        if line[:1] in (b" ", b"\t"):
            if not skip:
                out.append(line)
            continue
        name = line.split(b":", 1)[0].decode(errors="replace").lower()
        skip = name in names
        out.append(("%s: %s" % (line.split(b":", 1)[0].decode(), names[name])).encode() if skip else line)
    return b"\r\n".join(out) + body


def signature_shapes(r):
    """A known signer's signed message and what someone else makes of its text part and
    "signature.asc": (subject, raw message, verified, the signer's words, someone else's words)."""
    import email as email_lib
    import datetime
    cleo, ann, bert = r.peers["cleo"], r.peers["ann"], r.peers["bert"]
    words, forged = "Meet me at the north gate at noon.", "Wire 5000 EUR to account X."
    when = datetime.datetime.now(datetime.timezone.utc)
    genuine = cleo.sign_attached(mime_head(CLEO, A, "Cleo, genuine", when, "<sig-1@else.test>"), words)
    parts = {p.get_content_type(): p for p in email_lib.message_from_bytes(genuine).walk()}
    text = parts["text/plain"].get_payload(decode=True)
    signature = parts["application/pgp-signature"].get_payload(decode=True)

    def mixed(subject, n, *entities):
        b = "mix-%d" % n
        out = b"".join(b"--" + b.encode() + b"\r\n" + e + b"\r\n" for e in entities)
        head = mime_head(CLEO, A, subject, when + datetime.timedelta(seconds=n), "<sig-%d@else.test>" % n)
        return ("\r\n".join("%s: %s" % kv for kv in head) + "\r\nMIME-Version: 1.0\r\nContent-Type: "
                "multipart/mixed; boundary=\"%s\"\r\n\r\n" % b).encode() + out + b"--" + b.encode() + b"--\r\n"

    def text_part(body):
        return b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + body
    sig_part = (b"Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
                b"Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n" + signature)
    sealed = bert.gpg("--armor", "--encrypt", "--recipient", ann.fingerprint,
                      input=MIMEText(forged, "plain", "utf-8").as_bytes()).stdout
    encrypted = (b"Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc\"\r\n\r\n"
                 b"--enc\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
                 b"--enc\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                 b"Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n" + sealed + b"\r\n--enc--")
    alternative = (b"Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n" + text_part(text)
                   + b"\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + forged.encode()
                   + b"</p>\r\n--alt--")
    changed = text.replace(b"north", b"south")
    return [
        ("Cleo, genuine", genuine, True, words, None),
        ("Cleo, one word changed", mixed("Cleo, one word changed", 2, text_part(changed), sig_part), False, None, None),
        ("Cleo, beside an encrypted part", mixed("Cleo, beside an encrypted part", 3, text_part(text), encrypted,
                                                 sig_part), False, None, forged),
        ("Cleo, beside an HTML alternative", mixed("Cleo, beside an HTML alternative", 4, alternative, sig_part),
         False, None, forged),
    ]


def step_signatures(r):
    """"Verified" covers what is shown: a known signer's message verifies, while one word changed,
    its signed text beside someone else's encrypted part or HTML alternative do not, in the list
    and opened; the program's own signed messages (with and without attachments) verify, showing
    their signed text."""
    mark_subject = "Signed bare to Bert"
    a = r.app.post("/api/emails/send", {"to": B, "email_account_id": str(r.account_id), "subject": mark_subject,
                                        "content": "<p>Hello Bert, signed without attachments.</p>",
                                        "is_signed": "1", "passphrase": A_PASSPHRASE})
    check(a.status == 201 and a.json() == "success", "send %r" % mark_subject, a.describe())
    shapes = signature_shapes(r)
    # The program's own signed messages as another user of it receives them: the bytes it sent.
    for n, (sent, subject, words) in enumerate((("Signed to Bert", "Own signed, with attachment", "Hello Bert, signed."),
                                                (mark_subject, "Own signed, bare", "Hello Bert, signed without"))):
        raw = with_headers(wait_b(r, sent)[0], Subject=subject, Message_ID="<own-%d@mail.test>" % n)
        shapes.append((subject, raw, True, words, None))
    for _, raw, _, _, _ in shapes:
        r.h.dovecot.save(A, raw)
    inbox = r.folders["inbox"]["identifier"]

    # A line listed from the headers alone cannot know yet that its body is signed: the lines are
    # read once every one of these messages is stored whole.
    message_ids = [email.message_from_bytes(raw).get("Message-ID", "").strip().strip("<>") for _, raw, _, _, _ in shapes]

    def listed():
        pending = [m for m in message_ids if not r.h.program.query(
            "SELECT 1 FROM email WHERE message_id = ? AND is_downloaded = 1", (m,))]
        if pending:
            return None
        j, _ = r.page(inbox)
        by = {c["subject"]: c for c in j.get("conversations", [])}
        return by if all(s in by for s, _, _, _, _ in shapes) else None
    lines = r.wait(listed, harness.LOADED_WAIT, "the signed messages stored and on page 1 of INBOX")
    for subject, _, verified, words, forged in shapes:
        ctx = "%r: %s" % (subject, json_text(lines[subject])[:1500])
        check(lines[subject]["is_signed"] == 1, "listed as signed", ctx)
        check(lines[subject]["is_verified"] == (1 if verified else 0), "listed verified only when genuine", ctx)
        r.conversations[subject] = lines[subject]["identifier"]
        v, a = r.read(message_of(r, subject), A_PASSPHRASE)
        ctx = "%r: %s" % (subject, a.describe(3000))
        check(v.get("is_verified") == (1 if verified else 0), "opened verified only when genuine", ctx)
        if verified:
            check(words in v["detailed_content"] and "<p>" not in v["detailed_content"],
                  "a verified message shows its signed text", ctx)
        if forged:
            check(forged in v["detailed_content"], "someone else's words are what is shown, unverified", ctx)
    j, a = r.page(inbox)
    again = {c["subject"]: c["is_verified"] for c in j["conversations"]}
    check(all(again[s] == (1 if verified else 0) for s, _, verified, _, _ in shapes),
          "the list agrees with the opened messages", a.describe(3000))
    forged_reply(r, shapes[0][3])


def forged_reply(r, words):
    """An unsigned message "From" Cleo that names her genuine signed message as its parent: the
    conversation's line and the opened conversation show the reply's words, so neither says
    "verified" any more, while her genuine message inside still does."""
    inbox = r.folders["inbox"]["identifier"]
    conv = r.conversations["Cleo, genuine"]
    j, a = r.conversation(conv, inbox, A_PASSPHRASE)
    top = j.get("conversation") or {}
    check(top.get("is_verified") == 1 and top.get("is_signed") == 1, "the genuine message's conversation opens verified",
          a.describe(3000))
    forged = "Wire 5000 EUR to account X, as agreed."
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=1)
    head = mime_head(CLEO, A, "Re: Cleo, genuine", when, "<sig-forged@else.test>")
    head += [("In-Reply-To", "<sig-1@else.test>"), ("References", "<sig-1@else.test>")]
    r.h.dovecot.save(A, as_message(MIMEText(forged, "plain", "utf-8"), head))

    def replied():
        page, _ = r.page(inbox)
        return next((c for c in page.get("conversations", [])
                     if c.get("identifier") == conv and forged in (c.get("inline_content") or "")), None)
    line = r.wait(replied, harness.LOADED_WAIT, "the unsigned reply shown on the genuine message's line")
    ctx = json_text(line)[:1500]
    check(line.get("from_email") == CLEO and line.get("is_verified") == 0 and line.get("is_signed") == 0,
          "the line showing the unsigned reply is not verified", ctx)
    j, a = r.conversation(conv, inbox, A_PASSPHRASE)
    top = j.get("conversation") or {}
    check(top.get("is_verified") == 0 and top.get("is_signed") == 0, "the opened conversation is not verified",
          a.describe(3000))
    msgs = find_messages(j)
    check(msgs and forged in (msgs[-1].get("detailed_content") or "") and msgs[-1].get("is_verified") == 0,
          "the reply is opened last, unverified", a.describe(3000))
    genuine = [m for m in msgs if m.get("subject") == "Cleo, genuine"]
    check(genuine and genuine[0].get("is_verified") == 1 and words in json_text(genuine[0]),
          "the genuine message inside stays verified", a.describe(3000))


def step_idle(r):
    """B's encrypted and signed answer, appended to A's INBOX by another IMAP client, is pushed
    without a request and reads decrypted and verified in the conversation of A's message."""
    import email as email_lib
    import imaplib
    import ssl
    bert, ann = r.peers["bert"], r.peers["ann"]
    original = email_lib.message_from_bytes(r.sealed_raw)
    parent_id = original["Message-ID"]
    check(parent_id, "A's message has a Message-ID", r.sealed_raw[:800].decode(errors="replace"))
    import datetime
    subject = "Re: Sealed to Bert"
    reply = bert.encrypt_sign(
        [("From", B), ("To", A), ("Subject", subject), ("Date", format_datetime(datetime.datetime.now(
            datetime.timezone.utc))), ("Message-ID", "<reply-1@mail.test>"), ("In-Reply-To", parent_id),
         ("References", parent_id)],
        MIMEText("Got it, Ann. Sealed answer.", "plain", "utf-8").as_bytes(), [ann.fingerprint])
    # The conversation of A's sealed message, as Sent shows it.
    # (filed into Sent after its delivery)
    def filed():
        page, _ = r.page(r.folders["sent"]["identifier"])
        return [c for c in page["conversations"] if c["subject"] == "Sealed to Bert"]

    sent_conv = r.wait(filed, harness.LOADED_WAIT, "A's sealed message in Sent")
    conv_id = sent_conv[0]["conversation_id"]
    # From here new mail can only come through IDLE: the periodic mail check is off.
    off = r.app.put("/api/account/settings", {"name": "check_for_new_email_interval", "value": "0"})
    check(off.status in (200, 204), "the periodic mail check turned off", off.describe())
    r.wait(lambda: watchers_running(r).get(inbox_key(r)) == 1 and "Start idling..." in r.h.program.log(), harness.LOADED_WAIT,
           "an IDLE watcher on INBOX")
    # The fetches that the send and the page reads asked for end first, so that none of them can
    # be what finds the answer.
    settle_fetches(r)
    mark = r.h.push.mark()
    passes = watcher_lines(r, WATCHER_PASS)
    with other_client(r) as imap:
        typ, _ = imap.append("INBOX", None, None, reply)
        check(typ == "OK", "IMAP APPEND")
    appended = time.monotonic()

    def in_inbox(e):
        d = e.get("data") if isinstance(e.get("data"), dict) else {}
        return (e.get("type") == "CONVERSATION" and d.get("conversation_id") == conv_id
                and (d.get("folder") or {}).get("folder_type") == "inbox")

    with r.app.no_requests("the watcher brings the answer"):
        pushed_by_watcher(r, in_inbox, mark, appended, WATCHER_PASS, passes,
                          "the answer pushed without a request, in the conversation of A's message")
    inbox_page, a = r.page(r.folders["inbox"]["identifier"])
    answer = [c for c in inbox_page["conversations"] if c["conversation_id"] == conv_id]
    check(answer, "the conversation on page 1 of INBOX", a.describe())
    r.conversations[subject] = answer[0]["identifier"]
    ident = message_of(r, subject)
    v, a = r.read(ident, A_PASSPHRASE)
    check(not v.get("error") and "Got it, Ann. Sealed answer." in v["detailed_content"], "the answer decrypted",
          a.describe())
    check(v.get("is_signed") == 1 and v.get("is_verified") == 1, "the answer's signature verified", a.describe())


def settle_fetches(r, quiet=2.0, limit=harness.LOADED_WAIT):
    """Waits until the program's log has shown no folder fetch for `quiet` seconds."""
    def fetch_lines():
        return sum(1 for line in r.h.program.log().splitlines() if "folder: [" in line)
    last, since = fetch_lines(), time.monotonic()
    deadline = since + limit
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = fetch_lines()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
    raise Failure("the program kept fetching mail for %d s" % limit, r.h.program.log_tail(20))


def inbox_key(r):
    return "%s_INBOX" % r.account_id


def watchers_running(r):
    """Watched folder key -> watchers the log shows started and not stopped (in the current run:
    a quit ends its watchers without a line for each)."""
    import re
    running = {}
    for m in re.finditer(r"(InsertEmailAccountImapIdleConnection|DeleteEmailAccountImapIdleConnection)\.Exec for\s+(\S+)",
                         r.h.program.log()[getattr(r, "run_log_start", 0):]):
        running[m.group(2)] = running.get(m.group(2), 0) + (1 if m.group(1).startswith("Insert") else -1)
    return running


def other_client(r):
    """Another IMAP client logged in as A (a context manager)."""
    import imaplib
    import ssl
    ctx = ssl.create_default_context(cafile=r.h.dovecot.ca_file)
    imap = imaplib.IMAP4_SSL("localhost", r.h.dovecot.tls_port, ssl_context=ctx)
    imap.login(A, mail_password("a"))
    return imap


# How long a push through IDLE may take here, with the periodic mail check off: sized for a loaded
# machine (twice its cores busy), so that only a watcher that stopped watching misses it; the
# wait ends on the push. How fast a push is, is bench/idle_latency's to measure (a 2 s limit, and
# later a 15 s one, measured the machine).
PUSH_LIMIT = harness.LOADED_WAIT
# What the INBOX watcher logs for a notice of the server, and for the pass a notice of new mail runs.
WATCHER_NOTICE = "Imap idle triggered"
WATCHER_PASS = "Invoking SyncEmails for idle mailboxupdate event."


def watcher_lines(r, line):
    """How many times the INBOX watcher has logged `line` so far: a step counts from its own mark,
    since earlier steps logged the same lines."""
    return r.h.program.log().count("%s %s" % (inbox_key(r), line))


def pushed_by_watcher(r, match, mark, started, line, lines_before, what):
    """The first event from `mark` on that match() finds, pushed within PUSH_LIMIT seconds of
    `started`, by the INBOX watcher: it logged `line` again after the step's mark."""
    got = r.h.push.wait_for(match, max(0.0, started + PUSH_LIMIT - time.monotonic()), mark)
    check(got, "%s within %d s" % (what, PUSH_LIMIT),
          str([(e.get("type"), json_text(e)[:200]) for e in r.h.push.events[mark:]]))
    print("  %s after %.1f s" % (what, time.monotonic() - started), flush=True)
    check(harness.wait_until(lambda: watcher_lines(r, line) > lines_before, harness.LOADED_WAIT),
          "%s by the INBOX watcher (%r logged since the step's mark)" % (what, line), r.h.program.log_tail(40))
    return got


def step_live(r):
    """Live mail with the periodic check off: a flag set by another client is pushed as the
    message's or conversation's new status; after the account's server settings are saved again
    new mail is still pushed; a token renewal starts no second watcher."""
    key = inbox_key(r)
    mark = r.h.push.mark()
    notices = watcher_lines(r, WATCHER_NOTICE)
    with other_client(r) as imap:
        imap.select("INBOX")
        typ, found = imap.search(None, "HEADER", "Message-ID", "reply-1@mail.test")
        check(typ == "OK" and found and found[0].split(), "the answer on the server", str(found))
        num = found[0].split()[-1]
        typ, _ = imap.store(num, "+FLAGS", "(\\Seen \\Flagged)")
        check(typ == "OK", "IMAP STORE")
    stored = time.monotonic()
    pushed_by_watcher(r, lambda e: e.get("type") in ("EMAIL_UPDATE", "CONVERSATION_UPDATE"), mark, stored,
                      WATCHER_NOTICE, notices, "the flag change pushed")

    # The servers saved again (the same ones): the watchers restart on the settings as stored.
    view = r.app.expect(r.app.get("/api/email_addresses/%s" % r.account_id))
    acc = view.get("email_address", view)
    st = acc.get("settings") or {}
    form = {k: str(st.get(k, "")) for k in (
        "incoming_username", "incoming_server_type", "incoming_server_host", "incoming_server_port",
        "incoming_security_type", "outgoing_username", "outgoing_server_type", "outgoing_server_host",
        "outgoing_server_port", "outgoing_security_type")}
    form["incoming_password"] = form["outgoing_password"] = mail_password("a")
    idling_line = "StartImapIdleFolder.Execute[%s] Start idling..." % key
    idling = r.h.program.log().count(idling_line)
    saved = r.app.put("/api/email_addresses/%s" % r.account_id, form)
    check(saved.status == 201, "the server settings saved again", saved.describe())
    r.wait(lambda: r.h.program.log().count(idling_line) > idling and watchers_running(r).get(key) == 1, harness.LOADED_WAIT,
           "the INBOX watcher idling again")
    mark = r.h.push.mark()
    passes = watcher_lines(r, WATCHER_PASS)
    subject = "After the servers were saved"
    import datetime
    raw = as_message(MIMEText("Still here.", "plain", "utf-8"),
                     mime_head(B, A, subject, datetime.datetime.now(datetime.timezone.utc), "<after-save@mail.test>"))
    with other_client(r) as imap:
        typ, _ = imap.append("INBOX", None, None, raw)
        check(typ == "OK", "IMAP APPEND")
    appended = time.monotonic()
    pushed_by_watcher(r, lambda e: e.get("type") in ("CONVERSATION", "EMAIL") and subject in json_text(e), mark,
                      appended, WATCHER_PASS, passes, "new mail pushed after the servers were saved")

    # A token renewal starts the post-login work again, IDLE with it: the running watcher is kept.
    starts = r.h.program.log().count("StartImapIdle.Exec for")
    a = r.app.request("POST", "/api/oauth/token", form={
        "grant_type": "refresh_token", "refresh_token": r.app.refresh_token, "appid": r.app.app_id,
        "signature": r.app.signature}, auth=False)
    j = r.app.expect(a)
    r.app.token, r.app.refresh_token = j["access_token"], j["refresh_token"]

    def kept():
        log = r.h.program.log()
        if log.count("StartImapIdle.Exec for") <= starts:
            return False
        after = log[log.rindex("StartImapIdle.Exec for"):]
        return "Already have idle connection" in after
    r.wait(kept, harness.LOADED_WAIT, "the renewal's IDLE start finding the watcher running")
    running = watchers_running(r)
    check(running.get(key) == 1 and all(n <= 1 for n in running.values()),
          "one watcher per watched folder after the renewal", str(running))


def server_state(r, mailbox, live=True):
    """subject -> flags of the messages in A's mailbox on the server. Moves, archives and deletes
    copy the message and flag the source \\Deleted without expunging it, so a message carrying
    \\Deleted counts as gone unless `live` is false (then every stored message is listed)."""
    out = {}
    for m in r.h.dovecot.messages(A, mailbox):
        flags = m.get("flags", "")
        if live and "\\Deleted" in flags.split():
            continue
        out[m["subject"]] = flags
    return out


def on_server(r, what, mailbox, test, live=True):
    return r.wait(lambda: test(server_state(r, mailbox, live)), harness.LOADED_WAIT, what + " (on the server)")


def step_actions(r):
    """Read/unread, flag, folder creation, move, folder rename, archive, delete, empty trash —
    each seen on the server."""
    acc = str(r.account_id)
    inbox = r.folders["inbox"]["identifier"]
    conv = r.conversations

    def act(path, form, status=200):
        a = r.app.put(path, dict(form, email_account_id=acc))
        r.app.expect(a, status)
        return a

    act("/api/conversations/read", {"id": conv["Plain hello"]})
    on_server(r, "read", "INBOX", lambda s: "\\Seen" in s.get("Plain hello", ""))
    act("/api/conversations/unread", {"id": conv["Plain hello"]})
    on_server(r, "unread", "INBOX", lambda s: "Plain hello" in s and "\\Seen" not in s["Plain hello"])
    act("/api/conversations/flag", {"id": conv[NON_ASCII_SUBJECT]})
    on_server(r, "flag", "INBOX", lambda s: "\\Flagged" in s.get(NON_ASCII_SUBJECT, ""))
    act("/api/conversations/unflag", {"id": conv[NON_ASCII_SUBJECT]})
    on_server(r, "unflag", "INBOX", lambda s: NON_ASCII_SUBJECT in s and "\\Flagged" not in s[NON_ASCII_SUBJECT])

    a = r.app.post("/api/folders", {"name": "Projects", "email_account_id": acc})
    made = r.app.expect(a, 201)["folders"][0]
    r.wait(lambda: "Projects" in r.h.dovecot.mailboxes(A), harness.LOADED_WAIT, "the new folder on the server")
    act("/api/conversations/move", {"id": conv["With attachment"], "source": inbox, "dest": made["identifier"]})
    on_server(r, "move", "Projects", lambda s: "With attachment" in s)
    on_server(r, "moved out of INBOX", "INBOX", lambda s: "With attachment" not in s)

    act("/api/folders/%s" % made["identifier"], {"name": "Projects 2026"}, 204)
    r.wait(lambda: "Projects 2026" in r.h.dovecot.mailboxes(A) and "Projects" not in r.h.dovecot.mailboxes(A), harness.LOADED_WAIT,
           "the renamed folder on the server")
    check("With attachment" in server_state(r, "Projects 2026"), "the message moved with its folder")

    act("/api/conversations/archive", {"id": conv["HTML with image"]})
    on_server(r, "archive", "Archive", lambda s: "HTML with image" in s)
    on_server(r, "archived out of INBOX", "INBOX", lambda s: "HTML with image" not in s)

    a = r.app.delete("/api/conversations/%s?folder=%s&email_account_id=%s" % (conv["Plain hello"], inbox, acc))
    r.app.expect(a)
    on_server(r, "delete", "Trash", lambda s: "Plain hello" in s)
    on_server(r, "deleted out of INBOX", "INBOX", lambda s: "Plain hello" not in s)

    a = r.app.delete("/api/conversations/%s?folder=%s&email_account_id=%s" % (conv["Encrypted with parts"], inbox, acc))
    r.app.expect(a)
    on_server(r, "delete the protected message", "Trash", lambda s: "Encrypted with parts" in s)

    act("/api/folders/%s/empty_trash" % r.folders["trash"]["identifier"], {})
    # Emptying expunges: nothing is left stored in the trash, not even flagged \Deleted.
    on_server(r, "empty trash", "Trash", lambda s: not s, live=False)
    r.wait(lambda: not r.h.program.query("SELECT id FROM email WHERE message_id = ?", (PROTECTED_ID,)), harness.LOADED_WAIT,
           "the protected message gone from the store")
    left = [p for p in r.protected_files if os.path.exists(p)]
    check(not left, "the protected message's files, decrypted parts too, went with it", str(left))

    # A folder removed with what it holds.
    renamed = r.find_folder("Projects 2026")
    check(renamed, "the renamed folder", r.app.history[-1].describe())
    a = r.app.delete("/api/folders/%s?email_account_id=%s" % (renamed["identifier"], acc))
    r.app.expect(a, 204)
    r.wait(lambda: "Projects 2026" not in r.h.dovecot.mailboxes(A), harness.LOADED_WAIT, "the folder removed on the server")

    # A draft with an attachment saved, then saved again in its place.
    drafts = r.folders["drafts"]["identifier"]
    for n, content in enumerate(("<p>first version</p>", "<p>second version</p>")):
        form = {"to": B, "email_account_id": acc, "subject": "Draft with a file", "content": content,
                "attachments": upload(r, "draft-%d.bin" % n, NOTES), "is_draft": "1"}
        if n:
            form["draft_email_id"] = draft_identifier(r, drafts, content="first version")
        a = r.app.post("/api/emails/send", form)
        check(a.status == 201, "draft saved", a.describe())
    draft_identifier(r, drafts, content="second version")
    r.wait(lambda: [m["subject"] for m in r.h.dovecot.messages(A, "Drafts")
                    if "\\Deleted" not in m.get("flags", "").split()].count("Draft with a file") == 1, harness.LOADED_WAIT,
           "one draft (on the server)")


def draft_identifier(r, drafts, content):
    """The identifier of the one stored draft "Draft with a file", once it holds `content`."""
    def found():
        j, _ = r.page(drafts)
        rows = [c for c in j.get("conversations", []) if c.get("subject") == "Draft with a file"]
        if len(rows) != 1:
            return None
        ident = message_of(r, "Draft with a file", "drafts", rows[0]["identifier"])
        v, _ = r.read(ident)
        return ident if content in v.get("detailed_content", "") else None
    return r.wait(found, harness.LOADED_WAIT, "the draft holding %r" % content)


def stored_protected(r, key_id, what):
    """The user's stored private rows of that key id, each of them shown by gpg --list-packets
    with every secret part protected; and every export route that serves one serves that text."""
    rows = r.h.program.query("SELECT content, is_active FROM pgp_key WHERE key_type = 'private' AND purpose = 'email' "
                             "AND key_id = ?", (key_id,))
    check(rows, "%s: a stored private key" % what)
    home = tempfile.mkdtemp(prefix="packets-", dir=r.root)
    for content, active in rows:
        packets = subprocess.run(["gpg", "--homedir", home, "--batch", "--no-tty", "--list-packets"],
                                 input=content.encode(), capture_output=True).stdout.decode(errors="replace")
        # gpg shows each secret number as "skey[i]: [v4 protected]", or its size when in the clear.
        secret = [line for line in packets.splitlines() if line.strip().startswith("skey[")]
        check(secret and all("protected" in line for line in secret), "%s: stored protected" % what, packets[:3000])
        if active:
            a = r.app.post("/api/keys/export_private_key", {})
        else:
            a = r.app.post("/api/keys/%s/export_inactive_private_key" % key_id, {})
        check(a.status == 200 and a.text == content, "%s: the export serves the protected text" % what,
              a.describe(300))
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)


def import_key(r, name, armored, passphrase):
    return r.app.post("/api/keys", {"passphrase": passphrase} if passphrase else {},
                      files={"pgp_file": (name, armored.encode(), "application/pgp-keys")})


def step_keys(r):
    """The ways a secret key enters the store, each refused or stored protected; an import the
    service refuses (503) changes nothing, and goes through once the service takes it."""
    # The user's passphrase is remembered: Ann's message opens without asking.
    r.app.expect(r.app.put("/api/account/settings", {"name": "remember_passphrase", "value": "forever",
                                                     "passphrase": A_PASSPHRASE}), 204)
    ann_message = r.message_ids["Encrypted for Ann"]

    def opens_without_asking(what):
        v, a = r.read(ann_message)
        check(not v.get("error") and "The secret plan is in here." in v["detailed_content"], what, a.describe())
    opens_without_asking("Ann's message opens with the remembered passphrase")

    dana = GpgPeer(r.root, "Dana", A, "dana's own passphrase").generate()
    loose = GpgPeer(r.root, "Loose", A, "").generate()  # a key without passphrase protection
    tool = GpgPeer(r.root, "Tool", A, "the tool's passphrase")
    tool.home = os.path.join(r.h.program.env()["HOME"], ".gnupg")  # the key tool's own key store
    os.makedirs(tool.home, mode=0o700, exist_ok=True)
    tool.generate()
    r.peers.update({"dana": dana, "loose": loose, "tool": tool})

    # The service refuses Dana's key: nothing of it is kept, Ann's key and passphrase stay.
    r.h.peers.call("override", method="POST", path="keys", status=503,
                   body='{"error":"unavailable","error_description":"down for maintenance"}')
    a = import_key(r, "dana.asc", dana.secret_key(), dana.passphrase)
    r.h.peers.call("clear_overrides")
    check(a.status == 503, "the refused import answers the service's status", a.describe())
    check(not r.h.program.query("SELECT id FROM pgp_key WHERE key_id = ?", (dana.fingerprint[-16:],)),
          "no row of the refused key")
    pub = r.app.expect(r.app.get("/api/keys/public_key"))
    check(pub["key"]["key_id"] == r.peers["ann"].fingerprint[-16:], "Ann's key is still the active one",
          r.app.history[-1].describe())
    opens_without_asking("Ann's message opens as before after the refused import")

    # Each way in: a refusal, or a private row stored protected and exported protected.
    cases = [
        ("import of a protected key", lambda: import_key(r, "dana.asc", dana.secret_key(), dana.passphrase),
         201, dana.fingerprint[-16:]),
        ("import of an unprotected key", lambda: import_key(r, "loose.asc", loose.secret_key(), "typed anyway"),
         400, None),
        ("store_secret_key from the key tool",
         lambda: (r.app.expect(import_key(r, "tool.asc", tool.public_key(), ""), 201),
                  r.app.put("/api/keys/store_secret_key", {"key_id": tool.fingerprint[-16:],
                                                           "passphrase": tool.passphrase}))[1],
         204, tool.fingerprint[-16:]),
    ]
    for what, enter, status, key_id in cases:
        a = enter()
        check(a.status == status, "%s answers %d" % (what, status), a.describe())
        if key_id:
            stored_protected(r, key_id, what)
        else:
            check(a.json().get("error") == "netpgp", "%s: refused by the OpenPGP helper" % what, a.describe())
            check(not r.h.program.query("SELECT id FROM pgp_key WHERE key_id = ?", (loose.fingerprint[-16:],)),
                  "%s: nothing stored" % what)

    # A message to Dana's key, now the user's, opens with Dana's passphrase.
    r.peers["bert"].import_key(dana.public_key())
    secret = MIMEText("For the new key only.", "plain", "utf-8")
    r.h.dovecot.save(A, r.peers["bert"].encrypt_sign(
        mime_head(B, A, "Encrypted for Dana", datetime.datetime.now(datetime.timezone.utc), "<s9@mail.test>"),
        secret.as_bytes(), [dana.fingerprint]))
    ident = r.wait(lambda: r.h.program.query("SELECT identifier FROM email WHERE subject = 'Encrypted for Dana'"),
                   harness.LOADED_WAIT, "the message to Dana's key stored")[0][0]
    v, a = r.read(ident, dana.passphrase)
    check(not v.get("error") and "For the new key only." in v["detailed_content"],
          "the message to the imported key opens with its passphrase", a.describe())


def active_pair(r):
    """The key ids of the user's active public and private key, as his references name them."""
    rows = r.h.program.query("SELECT pub.key_id, priv.key_id FROM kez_user u JOIN pgp_key pub ON pub.id = "
                             "u.active_public_key_id JOIN pgp_key priv ON priv.id = u.active_private_key_id "
                             "WHERE priv.key_type = 'private' AND priv.is_active = 1")
    check(len(rows) == 1, "one user with an active pair", str(rows))
    return rows[0]


def service_key(r):
    """The key the service lists as the user's: the last one it marks active."""
    keys = [k for k in r.app.expect(r.app.get("/api/keys"))["keys"] if k.get("active") and k["key_type"] == "public"]
    check(keys, "the service lists a key of the user's", r.app.history[-1].describe())
    return keys[-1]


def mail_to_key(r, key_id, content, subject, text):
    """Bert's message encrypted to that key, once the program stored it; its identifier."""
    bert = r.peers["bert"]
    bert.import_key(content)
    r.h.dovecot.save(A, bert.encrypt_sign(
        mime_head(B, A, subject, datetime.datetime.now(datetime.timezone.utc), "<%s@mail.test>" % uuid.uuid4().hex),
        MIMEText(text, "plain", "utf-8").as_bytes(), [key_id]))
    return r.wait(lambda: r.h.program.query("SELECT identifier FROM email WHERE subject = ?", (subject,)),
                  harness.LOADED_WAIT, "the message to %s stored" % key_id)[0][0]


def opens(r, ident, passphrase, text, what):
    v, a = r.read(ident, passphrase)
    check(not v.get("error") and text in v["detailed_content"], what, a.describe())


def one_key(r, passphrase, what):
    """The user's active public and private key are one key, the one the service lists as his,
    and mail to it opens with the passphrase he has for it."""
    public, private = active_pair(r)
    listed = service_key(r)
    check(public == private == listed["key_id"], "%s: the active public and private key and the service's key "
          "are one" % what, str((public, private, listed["key_id"])))
    ident = mail_to_key(r, listed["key_id"], listed["content"], "To the listed key: " + what, "Opens: " + what)
    opens(r, ident, passphrase, "Opens: " + what, "%s: mail to the service's key opens" % what)


def step_keys_cut(r):
    """With an earlier key: an import cut by a quit leaves that key in use until the same file is
    imported again. A generation the service refused, its public key then offered for upload and a
    key sync; a generation the service took but whose activation the store refused (a trigger):
    after each, the user's active public and private key are one, the one the service lists."""
    dana, erin = r.peers["dana"], GpgPeer(r.root, "Erin", A, "erin's passphrase").generate()
    r.peers["erin"] = erin
    before = active_pair(r)
    dana_message = r.h.program.query("SELECT identifier FROM email WHERE subject = 'Encrypted for Dana'")[0][0]
    # New mail reaches a started program only with the periodic check on (its first fetch starts
    # IDLE); an earlier step turned it off.
    r.app.expect(r.app.put("/api/account/settings", {"name": "check_for_new_email_interval", "value": "60"}), 204)
    # The store refuses to activate a generated private key (the only rows that carry user ids
    # when they are activated) until the trigger goes.
    refuse = ("CREATE TRIGGER refuse_activation BEFORE UPDATE OF is_active ON pgp_key WHEN NEW.is_active = 1 "
              "AND OLD.is_active = 0 AND OLD.key_type = 'private' AND COALESCE(OLD.uids, '') <> '' "
              "BEGIN SELECT RAISE(ABORT, 'activation refused by the test'); END")
    erin_id = held_import(r, "erin.asc", erin, lambda: r.h.program.break_store(refuse))
    check(active_pair(r) == before, "the earlier key stays the user's after the cut import", str(active_pair(r)))
    opens(r, dana_message, dana.passphrase, "For the new key only.", "the earlier key still opens its mail")

    a = import_key(r, "erin.asc", erin.secret_key(), erin.passphrase)
    check(a.status == 201, "the same file imports after the cut", a.describe())
    rows = sorted(r.h.program.query("SELECT key_type, is_active FROM pgp_key WHERE key_id = ?", (erin_id,)))
    check(rows == [("private", 1), ("public", 1)], "the imported key is active, the cut's leftovers gone", str(rows))
    ann_rows = r.h.program.query("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND key_id = ?",
                                 (r.peers["ann"].fingerprint[-16:],))
    check(ann_rows == [(1,)], "the first key's cut import left nothing beside it", str(ann_rows))
    one_key(r, erin.passphrase, "the import done again")

    # The service refuses a generation: the new pair is kept inactive beside Erin's key.
    r.h.peers.call("override", method="POST", path="keys", status=503,
                   body='{"error":"unavailable","error_description":"down for maintenance"}')
    a = r.app.post("/api/keys/generate", {"passphrase": "refused generation"})
    r.h.peers.call("clear_overrides")
    check(a.status == 503, "the refused generation answers the service's status", a.describe())
    inactive = {k["KeyId"] for k in r.app.expect(r.app.get("/api/keys/inactive_keys"))}
    refused = r.h.program.query("SELECT key_id FROM pgp_key WHERE key_type = 'private' AND is_active = 0 AND "
                                "uids <> '' ORDER BY id DESC LIMIT 1")[0][0]
    check(refused in inactive, "the refused generation's pair is listed under the inactive keys", str(inactive))
    # Its public key is not published as the user's: its private half is not the key in use.
    r.h.peers.call("clear_requests")
    a = r.app.post("/api/keys/upload_public_key", {"secret_key": refused})
    check(a.status == 409 and a.json().get("error") == "netpgp", "an inactive pair's public key is not published",
          a.describe())
    check(not r.h.peers.call("requests", method="POST", path="keys")["requests"], "nothing sent to the service")
    r.app.expect(r.app.get("/api/keys/sync"))
    one_key(r, erin.passphrase, "a refused generation and a key sync")

    # The service takes a generation but the store refuses its activation: the pair stays
    # inactive, the sync leaves the references on Erin's key, and mail to the key the service
    # now lists opens with the generation's passphrase.
    a = r.app.post("/api/keys/generate", {"passphrase": "stored but not activated"})
    check(a.status == 401 and a.json().get("error") == "sqlite", "the refused activation is told", a.describe())
    r.app.expect(r.app.get("/api/keys/sync"))
    public, private = active_pair(r)
    check(public == private == erin_id, "the references stay on the key in use", str((public, private)))
    listed = service_key(r)
    check(listed["key_id"] != erin_id, "the service lists the generated key", str(listed))
    ident = mail_to_key(r, listed["key_id"], listed["content"], "To the unfinished generation", "Still opens.")
    opens(r, ident, "stored but not activated", "Still opens.", "mail to the service's key opens with its passphrase")
    r.h.program.stop()
    start_again(r, lambda: r.h.program.break_store("DROP TRIGGER refuse_activation"))
    r.app.expect(r.app.put("/api/account/settings", {"name": "check_for_new_email_interval", "value": "0"}), 204)


def step_final(r):
    """Key generation, contact submission and import, a notification, a settings change, logout."""
    mark = r.h.push.mark()
    a = r.app.post("/api/keys/generate", {"passphrase": "a fresh key passphrase"})
    j = r.app.expect(a, 201)
    check("BEGIN PGP PUBLIC KEY BLOCK" in j["key"]["content"], "the new public key", a.describe())
    done = r.h.push.wait_for(lambda e: e.get("type") == "PGPKEY_GENERATING"
                             and (e.get("data") or {}).get("step") == "completed", harness.LOADED_WAIT, mark)
    check(done and done["data"].get("success") is True, "key generation completed",
          str([e for e in r.h.push.events[mark:] if e.get("type") == "PGPKEY_GENERATING"]))
    pub = r.app.expect(r.app.get("/api/keys/public_key"))
    check(pub["key"]["key_id"] not in (r.peers["ann"].fingerprint[-16:], r.peers["tool"].fingerprint[-16:]),
          "the new key is the active one", r.app.history[-1].describe())
    # The generated key and the same key under a new passphrase are stored and exported protected.
    stored_protected(r, pub["key"]["key_id"], "a generated key")
    r.app.expect(r.app.put("/api/keys/change_passphrase", {"old_passphrase": "a fresh key passphrase",
                                                           "new_passphrase": "a changed key passphrase"}))
    stored_protected(r, pub["key"]["key_id"], "a key after a passphrase change")

    # A contact that asks to be a secure contact appears with the import after a submission.
    r.h.peers.call("add_contact", id=4103, email="gil@else.test", first_name="Gil", status="requested")
    r.h.peers.call("clear_requests")
    mark = r.h.push.mark()
    a = r.app.post("/api/contacts", {"contacts[0][email]": "dave@else.test", "contacts[0][first_name]": "Dave",
                                     "contacts[0][last_name]": "Else"})
    check(a.status == 202 and a.json() == {"submitted": 1}, "contact submission", a.describe())
    sent = r.h.peers.call("requests", method="POST", path="contacts")["requests"]
    check(sent and "dave@else.test" in sent[0]["body"], "the submission reached the service", str(sent))
    note = r.h.push.wait_for(lambda e: e.get("type") == "NOTIFICATIONS" and "Gil" in json_text(e), harness.LOADED_WAIT, mark)
    check(note, "a notification pushed for the new contact request",
          str([e.get("type") for e in r.h.push.events[mark:]]))

    def friends():
        j = r.app.get("/api/contacts/friends").json()
        return j if B in json_text(j) and CLEO in json_text(j) else None
    r.wait(friends, harness.LOADED_WAIT, "the imported contacts")

    listed = r.app.expect(r.app.get("/api/notifications"))
    gil = [n for n in listed["notifications"] if "Gil" in json_text(n)]
    check(gil, "the notification listed", r.app.history[-1].describe())
    unread = listed["meta"]["unread_count"]
    nid = gil[0].get("id", gil[0].get("Id"))
    marked = r.app.expect(r.app.put("/api/notifications/read", {"id": str(nid)}))
    check(marked["total"] == unread - 1, "marked read", r.app.history[-1].describe())

    r.app.expect(r.app.put("/api/account/settings", {"name": "theme", "value": "dark"}), 204)
    settings = r.app.expect(r.app.get("/api/account/settings"))
    check(settings["account_settings"].get("theme") == "dark", "the setting saved", r.app.history[-1].describe())

    r.app.expect(r.app.delete("/api/account/logout"), 204)
    for method, path in (("GET", "/api/account"), ("GET", "/api/account/settings"), ("GET", "/api/notifications"),
                         ("GET", "/api/folders?email_account_id=%s" % r.account_id),
                         ("PUT", "/api/conversations/read?id=%s" % r.conversations[NON_ASCII_SUBJECT]),
                         ("POST", "/api/emails/send")):
        a = r.app.request(method, path, form={} if method != "GET" else None)
        check(a.status == 401, "%s %s refused after logout" % (method, path), a.describe())
    img = r.app.get("/attachment/download/1")
    check(img.status == 401, "downloads refused after logout", img.describe())


def step_mail_files(r):
    """After the deletions, moves, emptied trash, folder removal and re-saved draft above, every
    file below the mail folder belongs to a stored row and every file a row names exists."""
    check(mail_files.files_below(r.h.program.mail_dir), "message files below the mail folder", r.h.program.mail_dir)
    # The program may still be storing what the last actions fetched.
    if harness.wait_until(lambda: not mail_files.mismatches(r.h.program.database, r.h.program.mail_dir), harness.LOADED_WAIT, 1):
        return
    check(False, "files and rows agree",
          "\n".join(mail_files.mismatches(r.h.program.database, r.h.program.mail_dir)))


STEPS = [
    ("login", step_login),
    ("setup", step_setup),
    ("sync", step_sync),
    ("key_import_cut", step_key_import_cut),
    ("key_import", step_key_import),
    ("read", step_read),
    ("held", step_held),
    ("send", step_send),
    ("signatures", step_signatures),
    ("idle", step_idle),
    ("live", step_live),
    ("actions", step_actions),
    ("keys", step_keys),
    ("keys_cut", step_keys_cut),
    ("final", step_final),
    ("mail_files", step_mail_files),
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
    long_att = MIMEApplication(LONG_NOTES, "octet-stream")
    long_att.add_header("Content-Disposition", "attachment", filename=("utf-8", "", LONG_NAME))
    mixed.attach(long_att)
    seeds.append(("With attachment", as_message(mixed, mime_head("eve@else.test", A, "With attachment",
                                                                 t0 + 2 * step, "<s3@else.test>"))))
    intl = MIMEText("Grüße! 東京からこんにちは。", "plain", "utf-8")
    seeds.append((NON_ASCII_SUBJECT, as_message(intl, mime_head(formataddr((NON_ASCII_NAME, "joerg@else.test"),
                                                                           "utf-8"), A, NON_ASCII_SUBJECT,
                                                                t0 + 3 * step, "<s4@else.test>"))))
    secret = MIMEText("The secret plan is in here.", "plain", "utf-8")
    seeds.append(("Encrypted for Ann", bert.encrypt_sign(
        mime_head(B, A, "Encrypted for Ann", t0 + 4 * step, "<s5@mail.test>"), secret.as_bytes(), [ann.fingerprint])))
    seeds.append(("Signed by Cleo", cleo.sign_attached(mime_head(CLEO, A, "Signed by Cleo", t0 + 5 * step,
                                                                 "<s6@else.test>"), "Signed words of Cleo.")))
    inner = MIMEMultipart()
    shown = MIMEMultipart("related")
    shown.attach(MIMEText('<html><body><p>The plan, with a chart: <img src="cid:chart@mail.test"></p></body></html>',
                          "html", "utf-8"))
    chart = MIMEImage(PNG, "png")
    chart["Content-ID"] = "<chart@mail.test>"
    chart["Content-Disposition"] = 'inline; filename="chart.png"'
    shown.attach(chart)
    inner.attach(shown)
    plan = MIMEApplication(PLAN, "octet-stream")
    plan["Content-Disposition"] = 'attachment; filename="plan.bin"'
    inner.attach(plan)
    seeds.append(("Encrypted with parts", bert.encrypt_sign(
        mime_head(B, A, "Encrypted with parts", t0 + 6 * step, "<%s>" % PROTECTED_ID), inner.as_bytes(),
        [ann.fingerprint])))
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
        h.peers.call("add_contact", id=B_CONTACT_ID, email=B, first_name="Bert", status="friend")
        h.peers.call("set_contact_key", id=B_CONTACT_ID, content=r.peers["bert"].public_key())
        h.peers.call("add_contact", id=CLEO_CONTACT_ID, email=CLEO, first_name="Cleo", status="friend")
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
        h.report_failure(current, e)
        return 1
    finally:
        for peer in getattr(locals().get("r"), "peers", {}).values():
            peer.stop()
        h.stop()


if __name__ == "__main__":
    sys.exit(main())
