#!/usr/bin/python3
"""One message delivered twice into the inbox, through the program started by its own start-up:
both copies are listed, each opens with its own words, and each is flagged, removed to the trash,
moved and deleted for good on its own, the server holding afterwards exactly what each action
asked (the other copy untouched). The table's rows:

  - the two copies byte for byte the same, or told apart by a Received line each (so their sizes
    differ);
  - a server whose sizes are exact, or one that restates them (the program reaches it through a
    relay that gives every RFC822.SIZE 37 bytes too large while the copies are listed, exact
    afterwards);
  - the store as this version writes it, or as the version two back did (no record knows what
    the server said of its message, and both copies share the one record their Message-ID
    names), the program then started again on it.

The copies are older than a page of mail (fillers come after them), so they are listed by
scrolling, their bodies not downloaded until they are opened. Further rows have both copies
removed to the trash before the update, their rows left there waiting for their UIDs: right after
the start each opens, and a deletion for good or a move back into the inbox of the waiting row
moves or removes exactly one copy on the server or is refused with its reason (403), never
answered as done while nothing was; once the trash is read, each copy is listed once and deleted
for good on its own.

    /usr/bin/python3 tests/e2e/duplicates_test.py --build BUILD_DIR [--keep]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from e2e_test import check  # noqa: E402
from harness import Failure, mail_password  # noqa: E402

# The copies lie below more than the first page stores with their bodies (200 in conversation
# view).
FILLERS = 230
SHIFT = 37


class Case:
    def __init__(self, name, user, received, earlier, trashed=False):
        self.name = name
        self.user = user  # "a" reaches the server through the restating relay, "b" directly
        self.received = received  # each copy carries a Received line of its own
        self.earlier = earlier  # the store as the version two back wrote it
        # Both copies removed to the trash before the update, where the version two back left
        # their rows waiting for their UIDs (it kept none the server named).
        self.trashed = trashed
        self.mid = "dup-%s-%d@else.test" % (name, os.getpid())
        self.words = "The words of %s only" % name

    def raw(self, n):
        head = ("Received: from relay%d.else.test by mx.mail.test; Mon, 14 Dec 2026 10:0%d:00 +0000\r\n" % (n, n)
                if self.received else "")
        return (head + "From: carl@else.test\r\nTo: %s\r\nSubject: Twice %s\r\n"
                "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\nMessage-ID: <%s>\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
                % (harness.address(self.user), self.name, self.mid, self.words)).encode()


CASES = [Case(name, user, received, earlier, trashed)
         for user in ("a", "b")
         for received in (False, True)
         for earlier, trashed in ((False, False), (True, False), (True, True))
         for name in ["%s-%s-%s" % ("restated" if user == "a" else "exact", "received" if received else "same",
                                    "trashed" if trashed else "earlier" if earlier else "current")]]


def filler(user, n):
    return ("From: dora@else.test\r\nTo: %s\r\nSubject: Filler %d\r\nDate: Tue, 15 Dec 2026 10:%02d:%02d +0000\r\n"
            "Message-ID: <filler-%s-%d-%d@else.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
            "Filler %d\r\n" % (harness.address(user), n, n // 60 % 60, n % 60, user, n, os.getpid(), n)).encode()


class Run:
    def __init__(self, h):
        self.h = h
        self.app = h.app
        self.relay = None
        self.accounts = {}  # user -> account id

    def wait(self, fn, what):
        got = harness.wait_until(fn, harness.LOADED_WAIT, 0.25)
        if not got:
            raise Failure("timed out waiting for " + what, "\n".join(a.describe(600) for a in self.app.history[-3:]))
        return got

    def folder(self, user, name):
        rows = self.h.program.query("SELECT identifier FROM folder WHERE folder_email_account_id = ? AND full_name = ?",
                                    (self.accounts[user], name))
        return rows[0][0] if rows else None

    def rows(self, case, folder=None):
        """(identifier, UID, folder, content key, downloaded) of the case's stored copies, by UID."""
        rows = self.h.program.query(
            "SELECT e.identifier, e.unique_identifier, f.full_name, e.message_id, e.is_downloaded FROM email e "
            "JOIN folder f ON f.id = e.folder_id WHERE e.email_account_id = ? AND COALESCE(e.is_deleted, 0) = 0 "
            "AND (e.message_id = ? OR e.message_id LIKE ?)", (self.accounts[case.user], case.mid, case.mid + ">%"))
        rows = [r for r in rows if folder is None or r[2] == folder]
        return sorted(rows, key=lambda r: (r[2], int(r[1] or 0)))

    def on_server(self, case, mailbox):
        """(UID, flags, Received) of the case's live copies in the mailbox."""
        out = []
        for m in self.h.dovecot.messages(harness.address(case.user), mailbox,
                                         "uid flags hdr.message-id hdr.received"):
            if case.mid not in m.get("hdr.message-id", "") or "\\Deleted" in m.get("flags", ""):
                continue
            out.append((int(m["uid"]), m.get("flags", ""), m.get("hdr.received", "")))
        return sorted(out)

    def opens(self, case, ident, what):
        a = self.app.get("/api/emails/%s?email_account_id=%s" % (ident, self.accounts[case.user]))
        j = a.json() if a.status == 200 else None
        view = j.get("email") if isinstance(j, dict) else None
        check(isinstance(view, dict) and case.words in (view.get("detailed_content") or ""),
              "%s: %s opens with its words" % (case.name, what), a.describe())
        for other in CASES:
            if other is not case:
                check(other.words not in (view.get("detailed_content") or ""),
                      "%s: %s shows %s's words" % (case.name, what, other.name), a.describe())

    def put(self, case, action, query):
        return self.app.put("/api/emails/%s?email_account_id=%s&%s" % (action, self.accounts[case.user], query))


def step_login(r):
    a = r.app.login(r.h.peers.info["user_email"], r.h.peers.info["user_password"])
    r.app.expect(a)


def step_setup(r):
    """Both copies of each case, then the fillers; the accounts set up (a's behind the relay that
    restates sizes), and the inboxes scrolled until every copy is listed."""
    for user in ("a", "b"):
        address = harness.address(user)
        r.h.dovecot.doveadm("mailbox", "create", "-u", address, "Work", check=False)
        for case in CASES:
            if case.user == user:
                for n in (1, 2):
                    r.h.dovecot.save(address, case.raw(n))
        for n in range(FILLERS):
            r.h.dovecot.deliver(address, filler(user, n))
        r.h.dovecot.status(address)
    r.relay = harness.ImapRelay(r.h.dovecot)
    r.relay.shift_sizes(SHIFT, above=0)
    for user in ("a", "b"):
        r.h.peers.serve_mail_domain(r.h.dovecot, r.h.smtp, imap_port=r.relay.port if user == "a" else None)
        r.app.expect(r.app.post("/api/email_addresses", form={"email": harness.address(user),
                                                                "password": mail_password(user)}), 201)
        r.accounts[user] = r.wait(lambda: r.h.program.query(
            "SELECT id FROM email_account WHERE email_account_email = ?", (harness.address(user),)), "the account")[0][0]
        r.wait(lambda: r.folder(user, "INBOX") and r.folder(user, "Trash") and r.folder(user, "Work"), "the folders")

    def listed(user):
        def all_listed():
            if all(len(r.rows(c, "INBOX")) == 2 for c in CASES if c.user == user):
                return True
            stored = r.h.program.query("SELECT COUNT(*) FROM email WHERE email_account_id = ?", (r.accounts[user],))[0][0]
            r.app.get("/api/folders/%s?page=%d&limit=20&email_account_id=%s"
                      % (r.folder(user, "INBOX"), stored // 20 + 1, r.accounts[user]))
            return False
        return all_listed
    for user in ("a", "b"):
        r.wait(listed(user), "%s's copies listed by scrolling" % user)
    # The server is exact from now on: what the copies were listed with is restated.
    r.relay.shift_sizes(0)
    pending = sum(1 for c in CASES for row in r.rows(c) if row[4] != 1)
    check(pending > 0, "some copies are listed without their body (%d)" % pending)
    print("%d of %d copies listed without their body" % (pending, 2 * len(CASES)), flush=True)


def step_earlier(r):
    """The store as the version two back wrote it for the cases that ask: no record knows what the
    server said of its message, and both copies of a message share the one record under its
    Message-ID. The trashed cases' copies were opened, then both removed to the trash, where their
    rows wait for their UIDs."""
    for case in CASES:
        if not case.trashed:
            continue
        for row in r.rows(case, "INBOX"):
            r.opens(case, row[0], "a copy before the removal")
            a = r.app.delete("/api/emails/%s?email_account_id=%s" % (row[0], r.accounts[case.user]))
            check(a.status == 200 and a.json() == [row[0]], "%s: a copy removed" % case.name, a.describe())
        r.wait(lambda: len(r.on_server(case, "Trash")) == 2 and not r.on_server(case, "INBOX"),
               "%s: both copies in the trash" % case.name)
    r.h.program.stop()
    for case in CASES:
        if not case.earlier:
            continue
        account = r.accounts[case.user]
        r.h.program.break_store("UPDATE email SET message_id = ? WHERE email_account_id = ? AND message_id LIKE ?",
                                (case.mid, account, case.mid + ">%"))
        r.h.program.break_store("DELETE FROM kez_email_data WHERE email_account_id = ? AND message_id LIKE ?",
                                (account, case.mid + ">%"))
        r.h.program.break_store("UPDATE kez_email_data SET server_facts = '' WHERE email_account_id = ? AND "
                                "message_id = ?", (account, case.mid))
        for row in (r.rows(case, "Trash") if case.trashed else []):
            r.h.program.break_store("UPDATE email SET unique_identifier = '' WHERE identifier = ?", (row[0],))
            r.h.program.break_store("INSERT INTO email_move_waiting (email_id, road, named_uid_validity, named_uid) "
                                    "SELECT id, '', 0, 0 FROM email WHERE identifier = ? ON CONFLICT(email_id) DO UPDATE SET "
                                    "road = '', named_uid_validity = 0, named_uid = 0", (row[0],))
    r.h.program.start()
    r.h.connect_push()
    r.app.expect(r.app.get("/api/account"))


def step_each(r):
    """Each copy opens, is flagged, removed, moved and deleted for good on its own."""
    for case in CASES:
        if case.trashed:
            continue
        inbox, trash, work = (r.folder(case.user, f) for f in ("INBOX", "Trash", "Work"))
        first, second = r.rows(case, "INBOX")
        check(first[1] and second[1] and first[1] != second[1], "%s: both copies listed under their UIDs %s"
              % (case.name, r.rows(case)))
        r.opens(case, first[0], "the first copy")
        r.opens(case, second[0], "the second copy")
        live = r.on_server(case, "INBOX")
        check([m[0] for m in live] == [int(first[1]), int(second[1])], "%s: the server's copies %s" % (case.name, live))

        r.app.expect(r.put(case, "flag", "id=" + first[0]))
        r.wait(lambda: ["\\Flagged" in m[1] for m in r.on_server(case, "INBOX")] == [True, False],
               "%s: the first copy alone flagged %s" % (case.name, r.on_server(case, "INBOX")))

        a = r.app.delete("/api/emails/%s?email_account_id=%s" % (first[0], r.accounts[case.user]))
        check(a.status == 200 and a.json() == [first[0]], "%s: the first copy removed" % case.name, a.describe())
        r.wait(lambda: [m[0] for m in r.on_server(case, "INBOX")] == [int(second[1])],
               "%s: the second copy alone left in the inbox %s" % (case.name, r.on_server(case, "INBOX")))
        in_trash = r.on_server(case, "Trash")
        check(len(in_trash) == 1 and "\\Flagged" in in_trash[0][1] and in_trash[0][2] == live[0][2],
              "%s: the first copy in the trash %s" % (case.name, in_trash))

        a = r.put(case, "move", "id=%s&source=%s&dest=%s" % (second[0], inbox, work))
        check(a.status == 200 and a.json() == [second[0]], "%s: the second copy moved" % case.name, a.describe())
        r.wait(lambda: not r.on_server(case, "INBOX") and len(r.on_server(case, "Work")) == 1,
               "%s: the second copy in Work %s" % (case.name, r.on_server(case, "Work")))
        moved = r.on_server(case, "Work")[0]
        check("\\Flagged" not in moved[1] and moved[2] == live[1][2], "%s: Work holds the second copy %s"
              % (case.name, moved))

        trashed = r.rows(case, "Trash")
        check(len(trashed) == 1, "%s: the trash lists the first copy once %s" % (case.name, r.rows(case)))
        r.opens(case, trashed[0][0], "the copy in the trash")
        r.opens(case, r.rows(case, "Work")[0][0], "the copy in Work")
        a = r.app.delete("/api/emails/%s?email_account_id=%s" % (trashed[0][0], r.accounts[case.user]))
        check(a.status == 200, "%s: the copy in the trash deleted for good" % case.name, a.describe())
        r.wait(lambda: not r.on_server(case, "Trash"), "%s: the trash emptied of it" % case.name)
        check(len(r.on_server(case, "Work")) == 1, "%s: Work keeps the second copy" % case.name)
        print("case %-28s passed" % case.name, flush=True)


def step_trashed(r):
    """Right after the update, the copies removed to the trash: each row listed there opens with
    its words, whether it still waits for its UID or the trash's pass listed the copy anew. A
    deletion for good of the first listed (the waiting row while there is one) removes exactly one
    copy on the server or is refused with its reason and nothing changed, and so does putting a
    refused row back into the inbox. Once the trash's pass and
    reconciliation ran, it lists each copy the server holds once, under its UID, and each opens and
    is deleted for good on its own."""
    trashed = [case for case in CASES if case.trashed]
    for case in trashed:
        account = r.accounts[case.user]
        listed = r.rows(case, "Trash")
        check(listed, "%s: the trash lists the copies" % case.name)
        for row in listed:
            r.opens(case, row[0], "a copy listed in the trash (UID %r)" % row[1])
        before = len(r.on_server(case, "Trash"))
        a = r.app.delete("/api/emails/%s?email_account_id=%s" % (listed[0][0], account))
        left = before - 1 if a.status == 200 else before
        check(a.status == 200 or (a.status == 403 and "none of them is removed" in a.text),
              "%s: the deletion for good of a copy in the trash is done or refused clearly" % case.name,
              a.describe())
        r.wait(lambda: len(r.on_server(case, "Trash")) == left,
               "%s: %d copies left in the trash %s" % (case.name, left, r.on_server(case, "Trash")))
        if a.status == 200:
            continue
        # The row refused stays; put back into the inbox, it moves exactly one copy there or is
        # refused with its reason and nothing changed.
        a = r.put(case, "move", "id=%s&source=%s&dest=%s" % (listed[0][0], r.folder(case.user, "Trash"),
                                                                r.folder(case.user, "INBOX")))
        moved = 1 if a.status == 200 else 0
        check(moved or (a.status == 403 and "try again" in a.text), "%s: the waiting copy put back into the "
              "inbox or refused clearly" % case.name, a.describe())
        r.wait(lambda: len(r.on_server(case, "Trash")) == left - moved and len(r.on_server(case, "INBOX")) == moved,
               "%s: %d copies put back into the inbox %s" % (case.name, moved, r.on_server(case, "INBOX")))
    for case in trashed:
        account = r.accounts[case.user]
        trash = r.folder(case.user, "Trash")

        def settled():
            rows = r.rows(case, "Trash")
            if sorted(int(row[1] or 0) for row in rows) == [m[0] for m in r.on_server(case, "Trash")]:
                return rows
            r.app.get("/api/folders/%s?page=1&limit=20&email_account_id=%s" % (trash, account))
            return None
        rows = r.wait(settled, "%s: the trash lists each copy once under its UID" % case.name)
        for row in rows:
            r.opens(case, row[0], "a copy in the trash after its pass")
        for row in rows:
            before = len(r.on_server(case, "Trash"))
            a = r.app.delete("/api/emails/%s?email_account_id=%s" % (row[0], account))
            check(a.status == 200, "%s: a listed copy in the trash deleted for good" % case.name, a.describe())
            r.wait(lambda: len(r.on_server(case, "Trash")) == before - 1, "%s: exactly that copy gone" % case.name)
        print("case %-28s passed" % case.name, flush=True)


def stop_relay(r):
    if r.relay:
        r.relay.stop()


if __name__ == "__main__":
    sys.exit(harness.run_steps([("login", step_login), ("setup", step_setup), ("earlier", step_earlier),
                                ("trashed", step_trashed), ("each", step_each)],
                               Run, after=stop_relay))
