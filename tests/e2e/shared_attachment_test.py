#!/usr/bin/python3
"""One message with an attachment held by two mail accounts of one user, through the program
started by its own start-up: account A holds it in its INBOX and in "Work", account B gets it
later. Another client deletes, on the server, A's copy that the attachment belongs to; then B
stores the message; then B is removed. After each step A's remaining copy lists its attachment
and serves its bytes, and every file below the mail folder belongs to a stored row.
Then two messages with an attachment, each held once by A, are archived: each copy in the Archive
folder lists the attachment and serves its bytes as soon as it is listed (for the second, after a
restart that came before the Archive folder was read), and again after a restart.

    /usr/bin/python3 tests/e2e/shared_attachment_test.py --build BUILD_DIR [--keep]

Exits 0 when everything held; otherwise prints what did not and the program's log tail, exit 1.
"""
import argparse
import os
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

    def wait_for(self, what, check, account, folder_names, limit=180):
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
            "SELECT id FROM email_account WHERE email_account_email = ?", (address,)) or [[None]])[0][0], 60)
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

    def files_agree(self, when, limit=60):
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
