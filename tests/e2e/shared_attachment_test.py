#!/usr/bin/python3
"""One message with an attachment held by two mail accounts of one user, through the program
started by its own start-up: account A holds it in its INBOX and in "Work", account B gets it
later. Another client deletes, on the server, A's copy that the attachment belongs to; then B
stores the message; then B is removed. After each step A's remaining copy lists its attachment
and serves its bytes, and every file below the mail folder belongs to a stored row.
Then two messages with an attachment, each held once by A, are archived: each copy in the Archive
folder lists the attachment and serves its bytes as soon as it is listed (for the second, after a
restart that came before the Archive folder was read), and again after a restart.
Then drafts lend their files without being replaced: for a draft saved here and filed, a draft
another client wrote and a draft whose upload a second form reuses, a new form naming the draft's
attachment id but not the draft is sent, then saved: each time the new message carries the file
and the draft stays (store, server's Drafts), listing its attachment with its bytes. A draft saved
again with the IMAP server down and then sent is delivered once, and no draft is left listing no
attachment. A send waiting in Drafts (the SMTP server refusing) is not deleted with the Drafts
folder through REST (the delete is refused) and is delivered once the SMTP server takes mail.
A draft's removal remembered while the IMAP server is down (a draft saved again in its place, and
one carried to a send that replaced the draft saved again) is not made by the draft's old UID once
another client recreated Drafts (a new UIDVALIDITY) and its own draft took that UID: that draft
stays, on the server and in the store.

    /usr/bin/python3 tests/e2e/shared_attachment_test.py --build BUILD_DIR [--keep]

Exits 0 when everything held; otherwise prints what did not and the program's log tail, exit 1.
"""
import argparse
import contextlib
import email
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import mail_files  # noqa: E402

SERVICE_USER, SERVICE_PASSWORD = "ada@example.org", "correct horse"
A, B = harness.address("a"), harness.address("b")
MESSAGE_ID = "list-attachment-%d@lists.test" % os.getpid()
ATTACHMENT = bytes(range(256)) * 12 + b"the list's plan"
ARCHIVED_ID = "archived-attachment-%d@lists.test" % os.getpid()  # after a number per message
ARCHIVED = bytes(reversed(range(256))) * 9 + b"the minutes"


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def list_message(to=(A, B), message_id=MESSAGE_ID, subject="Plan for the list", filename="plan.bin",
                 content=ATTACHMENT):
    """A list message sent to the addresses: one Message-ID, a text part and an attachment."""
    import base64
    body = base64.encodebytes(content).decode().replace("\n", "\r\n")
    return ("From: List <list@lists.test>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n"
            "--part\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe file is attached.\r\n"
            "--part\r\nContent-Type: application/octet-stream; name=\"%s\"\r\n"
            "Content-Disposition: attachment; filename=\"%s\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "%s--part--\r\n" % (", ".join(to), subject, message_id, filename, filename, body)).encode()


def lists_file(app, identifier, filename, content, what):
    """The stored message's view lists the file once, and its download answers the bytes."""
    view = app.expect(app.get("/api/emails/%s" % identifier))
    listed = [x for x in (view.get("email") or {}).get("attachments", [])
              if x.get("filename", x.get("file_name")) == filename]
    if len(listed) != 1:
        raise harness.Failure("%s lists %d attachments called %s" % (what, len(listed), filename),
                              app.history[-1].describe(3000))
    got = app.get("/api/email_attachment/%s" % listed[0]["id"])
    if got.status != 200 or got.body != content:
        raise harness.Failure("the attachment of %s is not served intact" % what, got.describe(300))
    return listed[0]["id"]


def carries(raw, filename, content):
    """Whether the message text carries the file once, whole."""
    parts = [p for p in email.message_from_bytes(raw).walk()
             if not p.is_multipart() and p.get_filename() and harness.decode_header_text(p.get_filename()) == filename]
    return len(parts) == 1 and parts[0].get_payload(decode=True) == content


TEMPLATE = bytes(range(256)) * 5 + b"the template's file"
OTHERS = bytes(reversed(range(256))) * 4 + b"the other client's file"
SHARED = bytes(range(0, 256, 3)) * 11 + b"the shared upload"
RESAVED = bytes(range(1, 256, 2)) * 7 + b"saved twice"


class Forms:
    """Compose forms of account A, and what the store, the servers and the pushes show of them."""

    def __init__(self, t):
        self.t, self.h, self.app = t, t.h, t.app
        self.account = t.accounts[A]

    def upload(self, name, data):
        a = self.app.post("/api/email_attachment", {"inline": "0"}, files={"file": (name, data, "application/octet-stream")})
        return str(self.app.expect(a)["attachment"]["id"])

    def send(self, subject, **extra):
        form = {"to": B, "email_account_id": str(self.account), "subject": subject, "content": "<p>%s</p>" % subject}
        form.update(extra)
        a = self.app.post("/api/emails/send", form)
        if a.status != 201 or a.json() != "success":
            raise harness.Failure("send %r not accepted" % subject, a.describe())

    def rows(self, subject):
        """(identifier, folder type, UID) of every stored copy with this subject."""
        return self.t.query("SELECT e.identifier, f.folder_type, e.unique_identifier FROM email e JOIN folder f "
                            "ON f.id = e.folder_id WHERE e.email_account_id = ? AND e.subject = ? ORDER BY e.id",
                            (self.account, subject))

    def server(self, mailbox, subject):
        """The text of each message of the mailbox with this subject, not marked deleted."""
        uids = [m["uid"] for m in self.h.dovecot.messages(A, mailbox) if m["subject"] == subject
                and "\\Deleted" not in m.get("flags", "").split()]
        out = []
        for uid in uids:
            text = self.h.dovecot.doveadm("fetch", "-u", A, "text", "mailbox", mailbox, "uid", uid).stdout
            out.append(text[len(b"text:\n"):] if text.startswith(b"text:\n") else text)
        return out

    def delivered(self, subject):
        return [raw for _, raw in self.h.smtp.delivered()
                if harness.decode_header_text(email.message_from_bytes(raw).get("Subject", "")) == subject]

    def wait(self, what, check, limit=harness.LOADED_WAIT):
        """Polls check(); opens the Drafts and Sent folders now and then (each opening queues their
        check)."""
        return self.t.wait_for(what, check, self.account, ("Drafts", "Sent"), limit)

    def filed_draft(self, subject):
        """The identifier of the one draft with this subject, once the server's Drafts holds it and
        the stored row has its UID."""
        self.wait("%r filed in Drafts" % subject, lambda: len(self.server("Drafts", subject)) == 1 and [
            r for r in self.rows(subject) if r[1] == "drafts" and r[2]])
        rows = self.rows(subject)
        if len(rows) != 1:
            raise harness.Failure("one stored draft %r" % subject, str(rows))
        return rows[0][0]

    def stays_whole(self, identifier, subject, filename, content, when):
        """The draft is still stored, once in the server's Drafts, and lists its file with its bytes."""
        if not self.t.query("SELECT 1 FROM email WHERE identifier = ?", (identifier,)):
            raise harness.Failure("%s: the draft %r is no longer stored" % (when, subject))
        copies = self.server("Drafts", subject)
        if len(copies) != 1 or not carries(copies[0], filename, content):
            raise harness.Failure("%s: the server's Drafts holds %d copies of %r, or not with its file"
                                  % (when, len(copies), subject))
        lists_file(self.app, identifier, filename, content, "%s: the draft %r" % (when, subject))
        gone = [e for e in self.h.push.events if e.get("type") == "EMAIL_REMOVE" and e.get("data") == identifier]
        if gone:
            raise harness.Failure("%s: EMAIL_REMOVE pushed for the draft %r" % (when, subject), str(gone))

    def forwarded(self, drafts):
        """Each draft (identifier, subject, attachment id, file name, bytes) lends its file to a
        form that names the id and not the draft, sent and then saved."""
        for identifier, subject, att, filename, content in drafts:
            for action in ("send", "save"):
                new = "%s, its file %s" % (subject, "sent" if action == "send" else "saved")
                self.send(new, attachments=att, **({"is_draft": "1"} if action == "save" else {}))
                if action == "send":
                    raw = self.wait("%r delivered" % new, lambda: self.delivered(new))[0]
                else:
                    raw = self.wait("%r in the server's Drafts" % new, lambda: self.server("Drafts", new))[0]
                if not carries(raw, filename, content):
                    raise harness.Failure("%r does not carry %s whole" % (new, filename), raw[:2000])
                self.stays_whole(identifier, subject, filename, content, "after %r" % new)
            log("the draft %r lent its file to a send and a save and stays whole" % subject)


class SharedAttachmentTest:
    def __init__(self, h):
        self.h = h
        self.app = h.app
        self.accounts = {}  # address -> account id

    def query(self, sql, args=()):
        return self.h.program.query(sql, args)

    def folders(self, account):
        return dict(self.query("SELECT full_name, identifier FROM folder WHERE folder_email_account_id = ?", (account,)))

    def open_folder(self, account, name):
        ident = self.folders(account).get(name)
        if ident:
            self.app.get("/api/folders/%s?page=1&limit=20&email_account_id=%s" % (ident, account))

    def copies(self, account, message_id=MESSAGE_ID):
        """folder full name -> (copy id, identifier, downloaded) of the message's copies of the account."""
        return {f: (i, ident, d) for i, ident, d, f in self.query(
            "SELECT e.id, e.identifier, e.is_downloaded, f.full_name FROM email e JOIN folder f ON f.id = e.folder_id "
            "WHERE e.email_account_id = ? AND e.message_id = ?", (account, message_id))}

    def wait_for(self, what, check, account, folder_names, limit=harness.LOADED_WAIT):
        """Polls check(); opens the folders now and then (each opening queues their check)."""
        deadline = time.monotonic() + limit
        last_open = 0
        while True:
            got = check()
            if got:
                return got
            if time.monotonic() > deadline:
                raise harness.Failure("timed out waiting for " + what)
            if time.monotonic() - last_open > 8:
                last_open = time.monotonic()
                for name in folder_names:
                    self.open_folder(account, name)
            time.sleep(0.5)

    def add_account(self, address):
        added = self.app.post("/api/email_addresses", form={"email": address, "password": harness.mail_password(
            address.split("@")[0])})
        if added.status != 201:
            raise harness.Failure("mail account set-up of %s failed" % address, added.describe())
        account = harness.wait_until(lambda: (self.query(
            "SELECT id FROM email_account WHERE email_account_email = ?", (address,)) or [[None]])[0][0], harness.LOADED_WAIT)
        if not account:
            raise harness.Failure("account %s not stored" % address)
        self.accounts[address] = account
        return account

    def copy_lists_attachment(self, when, folder, identifier, filename="plan.bin", content=ATTACHMENT):
        """The copy's view lists the attachment once, and its download answers the bytes."""
        view = self.app.expect(self.app.get("/api/emails/%s" % identifier))
        listed = [x for x in (view.get("email") or {}).get("attachments", [])
                  if x.get("filename", x.get("file_name")) == filename]
        if len(listed) != 1:
            raise harness.Failure("%s: A's copy in %s lists %d attachments called %s"
                                  % (when, folder, len(listed), filename), self.app.history[-1].describe(3000))
        got = self.app.get("/api/email_attachment/%s" % listed[0]["id"])
        if got.status != 200 or got.body != content:
            raise harness.Failure("%s: the attachment of A's copy in %s is not served intact" % (when, folder),
                                  got.describe(300))

    def a_lists_its_attachment(self, when, copies=1):
        """Each of A's copies (as many as given) lists the attachment once, and its download
        answers the bytes."""
        held = self.copies(self.accounts[A])
        if len(held) != copies:
            raise harness.Failure("%s: A holds %d copies of the message, not %d: %s" % (when, len(held), copies, held))
        for folder, (_, identifier, _) in sorted(held.items()):
            self.copy_lists_attachment(when, folder, identifier)
        log(when + ": A's copies list their attachment and serve its bytes")

    def files_agree(self, when, limit=harness.LOADED_WAIT):
        """Every file below the mail folder belongs to a row (and every row's file exists)."""
        found = harness.wait_until(lambda: not mail_files.mismatches(self.h.program.database,
                                                                     self.h.program.mail_dir), limit, 1)
        if not found:
            raise harness.Failure("%s: %s" % (when, "; ".join(
                mail_files.mismatches(self.h.program.database, self.h.program.mail_dir))))

    def run(self):
        a = self.app.login(SERVICE_USER, SERVICE_PASSWORD)
        if a.status != 200:
            raise harness.Failure("login failed", a.describe())
        raw = list_message()
        for mailbox in ("INBOX", "Work"):
            self.h.dovecot.save(A, raw, mailbox)
        account_a = self.add_account(A)
        self.add_account(B)
        self.wait_for("A's Drafts folder", lambda: self.query(
            "SELECT 1 FROM folder WHERE folder_email_account_id = ? AND folder_type = 'drafts'", (account_a,)),
            account_a, ())

        def a_stored():
            copies = self.copies(account_a)
            rows = self.query("SELECT COUNT(*) FROM email_attachment WHERE message_id = ?", (MESSAGE_ID,))[0][0]
            return set(copies) == {"INBOX", "Work"} and all(c[2] == 1 for c in copies.values()) and rows > 0
        self.wait_for("A's two copies with their body", a_stored, account_a, ("INBOX", "Work"))
        self.a_lists_its_attachment("stored in two folders", copies=2)

        # Another client deletes, on the server, the copy the attachment belongs to.
        holder = self.query("SELECT f.full_name, e.id FROM email_attachment t JOIN email e ON e.id = t.email_id "
                            "JOIN folder f ON f.id = e.folder_id WHERE t.message_id = ? AND e.email_account_id = ?",
                            (MESSAGE_ID, account_a))
        if len(holder) != 1:
            raise harness.Failure("the attachment should belong to one copy of A: %s" % holder)
        folder, copy = holder[0]
        uids = [m["uid"] for m in self.h.dovecot.messages(A, folder, "uid hdr.message-id")
                if MESSAGE_ID in m.get("hdr.message-id", "")]
        if len(uids) != 1:
            raise harness.Failure("the message in %s on the server: %s" % (folder, uids))
        self.h.dovecot.doveadm("expunge", "-u", A, "mailbox", folder, "uid", uids[0])
        log("deleted the copy in %s on the server" % folder)
        self.wait_for("the store to drop the deleted copy",
                      lambda: not self.query("SELECT 1 FROM email WHERE id = ?", (copy,)), account_a, (folder,))
        self.a_lists_its_attachment("after its copy in %s went" % folder)
        self.files_agree("after the copy went")

        # The same message reaches B, which stores it.
        account_b = self.accounts[B]
        self.h.dovecot.save(B, raw, "INBOX")

        def b_stored():
            copies = self.copies(account_b)
            return "INBOX" in copies and copies["INBOX"][2] == 1 and self.query(
                "SELECT 1 FROM email_attachment t JOIN email e ON e.id = t.email_id WHERE e.email_account_id = ?",
                (account_b,))
        self.wait_for("B to store the message", b_stored, account_b, ("INBOX",))
        self.a_lists_its_attachment("after B stored the message")
        self.files_agree("after B stored the message")

        removed = self.app.delete("/api/email_addresses/%s" % account_b)
        if removed.status != 204:
            raise harness.Failure("removing B", removed.describe())
        if self.query("SELECT 1 FROM email WHERE email_account_id = ?", (account_b,)):
            raise harness.Failure("B's copies are still stored after its removal")
        self.a_lists_its_attachment("after B was removed")
        self.files_agree("after B was removed")
        self.archive_one_copy(account_a)
        forms = Forms(self)
        self.drafts_lend_their_files(forms)
        self.draft_saved_again_while_imap_is_down(forms)
        self.send_waiting_while_drafts_is_deleted(forms)
        self.removal_after_drafts_renumbered(forms)

    def archive_one_copy(self, account_a):
        """Two messages with an attachment, each held once by A, are archived. The copy in the
        Archive folder, stored from its headers since its content is already here, lists the
        attachment as soon as it is listed; the second message's is listed only after a restart
        that came before the Archive folder was read again. Both keep it through a restart."""
        messages = {}  # Message-ID -> what its attachment is
        for n, subject in enumerate(("Minutes to archive", "Agenda to archive")):
            mid = "%d-%s" % (n, ARCHIVED_ID)
            messages[mid] = dict(filename="minutes-%d.bin" % n, content=ARCHIVED + bytes([n]))
            self.h.dovecot.save(A, list_message(to=(A,), message_id=mid, subject=subject, **messages[mid]), "INBOX")

        def stored():
            for mid in messages:
                copies = self.copies(account_a, mid)
                if set(copies) != {"INBOX"} or copies["INBOX"][2] != 1 or not self.query(
                        "SELECT 1 FROM email_attachment WHERE message_id = ?", (mid,)):
                    return False
            return True
        self.wait_for("A's copies of the messages to archive", stored, account_a, ("INBOX",))

        def archive(mid):
            inbox_copy = self.copies(account_a, mid)["INBOX"][1]
            self.copy_lists_attachment("before archiving", "INBOX", inbox_copy, **messages[mid])
            done = self.app.put("/api/emails/archive", form={"id": inbox_copy, "email_account_id": str(account_a)})
            if done.status != 200:
                raise harness.Failure("archiving", done.describe())
            if not [m for m in self.h.dovecot.messages(A, "Archive", "uid hdr.message-id")
                    if mid in m.get("hdr.message-id", "")]:
                raise harness.Failure("the archived message is not in the server's Archive")

        def archive_copy_lists(mid, when):
            copy = self.wait_for("the copy in Archive", lambda: self.copies(account_a, mid).get("Archive"),
                                 account_a, ("Archive",))
            self.copy_lists_attachment(when, "Archive", copy[1], **messages[mid])

        def restart():
            self.h.program.stop()
            self.h.program.start()
            self.h.connect_push()
            self.app.expect(self.app.get("/api/account"))

        first, second = list(messages)
        archive(first)
        archive_copy_lists(first, "archived")
        log("archived: the copy in Archive lists its attachment and serves its bytes")
        self.files_agree("after archiving")

        archive(second)
        restart()
        archive_copy_lists(second, "archived, then a restart before the Archive folder was read")
        log("archived, then a restart: the copy in Archive lists its attachment and serves its bytes")
        self.files_agree("after archiving and a restart")

        restart()
        for mid in messages:
            copy = self.copies(account_a, mid).get("Archive")
            if not copy:
                raise harness.Failure("the copy in Archive of %s is not stored after a restart" % mid)
            self.copy_lists_attachment("archived, after a restart", "Archive", copy[1], **messages[mid])
        log("after a restart: the copies in Archive list their attachment and serve its bytes")
        self.files_agree("after the restart")

    def drafts_lend_their_files(self, f):
        """A draft saved here and filed, a draft another client wrote, and a draft whose upload a
        second form reuses: each lends its attachment id to new forms that do not name it."""
        template = "Template draft"
        f.send(template, is_draft="1", attachments=f.upload("template.bin", TEMPLATE))
        template_id = f.filed_draft(template)
        template_att = lists_file(self.app, template_id, "template.bin", TEMPLATE, "the template")

        others = "Draft another client wrote"
        self.h.dovecot.save(A, list_message(to=(B,), message_id="other-client-draft-%d@a.test" % os.getpid(),
                                            subject=others, filename="others.bin", content=OTHERS), "Drafts")
        f.wait("the other client's draft stored with its file", lambda: [
            r for r in f.rows(others) if r[2]] and self.query(
            "SELECT 1 FROM email_attachment t JOIN email e ON e.id = t.email_id WHERE e.subject = ?", (others,)))
        others_id = f.rows(others)[0][0]
        others_att = lists_file(self.app, others_id, "others.bin", OTHERS, "the other client's draft")

        first_form = "First form with a shared upload"
        shared = f.upload("shared.bin", SHARED)
        f.send(first_form, is_draft="1", attachments=shared)
        first_id = f.filed_draft(first_form)

        f.forwarded([(template_id, template, template_att, "template.bin", TEMPLATE),
                     (others_id, others, others_att, "others.bin", OTHERS),
                     (first_id, first_form, shared, "shared.bin", SHARED)])
        self.files_agree("after the drafts lent their files")

    def draft_saved_again_while_imap_is_down(self, f):
        """A draft saved and filed, saved again in its place while the IMAP server is down, and the
        second one sent: delivered once; once the server is back, no draft of it is left, and none
        lists no attachment."""
        subject = "Saved again while IMAP is down"
        att = f.upload("resaved.bin", RESAVED)
        f.send(subject, is_draft="1", attachments=att)
        first = f.filed_draft(subject)
        self.h.dovecot.stop()
        try:
            f.send(subject, is_draft="1", attachments=att, draft_email_id=first)
            second = [r[0] for r in f.rows(subject) if r[0] != first]
            if len(second) != 1:
                raise harness.Failure("the draft saved again stored once", str(f.rows(subject)))
            if self.query("SELECT 1 FROM email WHERE identifier = ?", (first,)):
                lists_file(self.app, first, "resaved.bin", RESAVED, "the draft waiting for its removal")
            f.send(subject, attachments=att, draft_email_id=second[0])
            f.wait("%r delivered" % subject, lambda: f.delivered(subject), harness.LOADED_WAIT)
        finally:
            self.h.dovecot.serve()

        def settled():
            rows = f.rows(subject)
            return (len(f.server("Sent", subject)) == 1 and not f.server("Drafts", subject)
                    and [r[1] for r in rows] == ["sent"] and rows[0][2])
        f.wait("the message filed in Sent and no draft of it left", settled, harness.BACK_WAIT)
        if len(f.delivered(subject)) != 1 or not carries(f.delivered(subject)[0], "resaved.bin", RESAVED):
            raise harness.Failure("%r delivered %d times, or without its file" % (subject, len(f.delivered(subject))))
        empty = self.query(
            "SELECT e.identifier, e.subject FROM email e JOIN folder f ON f.id = e.folder_id JOIN kez_email_data d "
            "ON d.message_id = e.message_id AND d.email_account_id = e.email_account_id WHERE f.folder_type = 'drafts' "
            "AND d.has_attachments = 1 AND NOT EXISTS (SELECT 1 FROM email_attachment t WHERE t.email_id = e.id)")
        if empty:
            raise harness.Failure("drafts left listing no attachment", str(empty))
        log("a draft saved again while IMAP was down, then sent: delivered once, no draft left without its file")
        self.files_agree("after the draft saved again was sent")

    def send_waiting_while_drafts_is_deleted(self, f):
        """A send waits in Drafts (the SMTP server refuses it) when the user deletes the Drafts
        folder through REST: the delete is refused, and the send is delivered once the SMTP server
        takes mail."""
        subject = "Waiting while Drafts is deleted"
        drafts = self.query("SELECT identifier FROM folder WHERE folder_email_account_id = ? AND folder_type = "
                            "'drafts'", (f.account,))[0][0]
        self.h.smtp.refuse(True)
        try:
            f.send(subject)
            a = self.app.delete("/api/folders/%s?email_account_id=%s" % (drafts, f.account))
            if a.status != 401 or "only on this computer" not in a.json().get("error_description", ""):
                raise harness.Failure("the delete of Drafts holding a waiting send not refused clearly", a.describe())
            rows = f.rows(subject)
            if len(rows) != 1 or rows[0][1] != "drafts" or "Drafts" not in self.h.dovecot.mailboxes(A):
                raise harness.Failure("the send and its folder stay", str(rows))
        finally:
            self.h.smtp.refuse(False)
        f.wait("%r delivered" % subject, lambda: f.delivered(subject), harness.LOADED_WAIT)
        f.wait("%r filed in Sent" % subject, lambda: len(f.server("Sent", subject)) == 1 and [
            r[1] for r in f.rows(subject)] == ["sent"])
        if len(f.delivered(subject)) != 1:
            raise harness.Failure("%r delivered %d times" % (subject, len(f.delivered(subject))))
        log("a send waiting in Drafts: the delete of Drafts refused, the send delivered once")

    @contextlib.contextmanager
    def imap_closed(self):
        """Dovecot running for doveadm (its user lookups) while it serves no IMAP: the program's
        connections are refused as while the server is down."""
        d = self.h.dovecot
        conf = os.path.join(d.dir, "no-imap.conf")
        with open(conf, "w") as f:
            f.write("!include %s\nprotocols = none\n" % d.conf)
        proc = harness._spawn(["/usr/sbin/dovecot", "-F", "-c", conf], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not harness.wait_until(lambda: d.doveadm("mailbox", "list", "-u", A, check=False).returncode == 0, harness.LOADED_WAIT):
                raise harness.Failure("Dovecot without IMAP did not start", d.log()[-2000:])
            yield
        finally:
            harness._kill_group(proc)
            os.remove(conf)

    def drafts_uidvalidity(self):
        return self.h.dovecot.status(A, "uidvalidity", "Drafts")["uidvalidity"]

    def removal_after_drafts_renumbered(self, f):
        """A draft D is filed; with the IMAP server down, the form is saved again naming D (and, the
        second time, sent naming the draft saved again, which carries D's removal), and another
        client recreates Drafts with drafts of its own, the last at D's old UID. Once the server is
        back, D's removal takes none of them: each stays on the server and is stored."""
        for carried in (False, True):
            subject = "Renumbered Drafts, %s" % ("removal carried to a send" if carried else "saved again")
            f.send(subject, is_draft="1")
            first = f.filed_draft(subject)
            uid = int(self.query("SELECT unique_identifier FROM email WHERE identifier = ?", (first,))[0][0])
            before = self.drafts_uidvalidity()
            others = ["Another client's draft %d at UID %d (%s)" % (n, uid, "carried" if carried else "one step")
                      for n in range(1, uid + 1)]
            self.h.dovecot.stop()
            try:
                f.send(subject, is_draft="1", draft_email_id=first)
                if carried:
                    second = [r[0] for r in f.rows(subject) if r[0] != first]
                    if len(second) != 1:
                        raise harness.Failure("the draft saved again stored once", str(f.rows(subject)))
                    f.send(subject, draft_email_id=second[0])
                    f.wait("%r delivered" % subject, lambda: f.delivered(subject), harness.LOADED_WAIT)
                with self.imap_closed():
                    self.h.dovecot.doveadm("mailbox", "delete", "-u", A, "Drafts")
                    self.h.dovecot.doveadm("mailbox", "create", "-u", A, "Drafts")
                    for n, other in enumerate(others):
                        self.h.dovecot.save(A, list_message(to=(B,), message_id="renumbered-%d-%d-%d@other.test" % (
                            carried, n, os.getpid()), subject=other, filename="other.bin", content=OTHERS), "Drafts")
                    at_uid = [m["subject"] for m in self.h.dovecot.messages(A, "Drafts") if int(m["uid"]) == uid]
                    if self.drafts_uidvalidity() == before or at_uid != [others[-1]]:
                        raise harness.Failure("Drafts was not renumbered with the other client's draft at UID %d"
                                              % uid, "%s %s" % (before, at_uid))
            finally:
                self.h.dovecot.serve()
            log("Drafts renumbered while the IMAP server was down; UID %d is another client's draft" % uid)
            # Drafts is not opened until the record is filed (which tries the removal): an opening
            # would have the folder read first, and its renumbering found before the removal.
            self.wait_for("%r filed on the server" % subject, lambda: f.server("Sent" if carried else "Drafts", subject),
                          f.account, ("Sent",) if carried else (), harness.BACK_WAIT)

            def settled():
                mine = [r for r in f.rows(subject) if r[0] != first]
                filed = (len(f.server("Sent", subject)) == 1 and [r[1] for r in mine] == ["sent"] if carried
                         else len(f.server("Drafts", subject)) == 1 and [r[1] for r in mine] == ["drafts"])
                return (filed and all(r[2] for r in mine) and not self.query(
                    "SELECT 1 FROM email WHERE identifier = ?", (first,)) and all(
                    len(f.server("Drafts", o)) == 1 and [r[1:] for r in f.rows(o) if r[2]] for o in others))
            f.wait("%r filed, its first draft gone, the other client's drafts kept and stored" % subject, settled)
            if carried and len(f.delivered(subject)) != 1:
                raise harness.Failure("%r delivered %d times" % (subject, len(f.delivered(subject))))
            for other in others:
                if len(f.server("Drafts", other)) != 1 or len(f.rows(other)) != 1:
                    raise harness.Failure("the other client's draft %r not kept once" % other, str(f.rows(other)))
            log("a removal remembered while IMAP was down (%s) spared the draft now at the old UID" % (
                "carried to a send" if carried else "one step"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    h = harness.Harness(args.build, names=("a", "b"), keep=args.keep)
    failure = None
    try:
        h.start()
        SharedAttachmentTest(h).run()
    except harness.Failure as f:
        failure = f
    finally:
        if failure is not None:
            h.report_failure("shared attachment", failure)
        if args.keep:
            log("kept", h.root)
        h.stop()
    if failure is not None:
        return 1
    log("A's attachments stayed listed and served through every step; files and rows agree")
    print("1 passed, 0 failed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
