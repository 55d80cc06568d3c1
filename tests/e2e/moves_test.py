#!/usr/bin/python3
"""Overlapping moves through the program started by its own start-up: several web-application
clients move the same messages between the inbox and "Work" at once, many per request, while
most bodies are not downloaded yet. Then, once the program has settled:

  - every message on the IMAP server is stored exactly once, in its folder, and nothing else is;
  - no message is live twice on the server (two moves of one message copy it once);
  - every stored message opens with its own body;
  - every file below the mail folder belongs to a stored row, and every row's file exists.

Then a body fetch whose server answer is empty: while the program's FETCH of a new message's body
is held (the IMAP server is reached through a relay that sees the program's commands), another
connection moves the message away and the pass of the folder it went to stores it with its body;
the empty answer the held FETCH then gets changes nothing, and the message opens with its body.

Then rounds of stored messages moved on another connection while the inbox's reconciliation and
the pass of "Work" run at once: no copy is left without its content record, each opens with its
body; a copy whose record is removed (by SQL) is listed with its subject and identifier, gets its
record back by the folder's next pass and opens with its body. Before the moves, an opening whose
body download fails (the message deleted by another client while the FETCH waits in the relay)
answers the failure, not an empty message. Last, a message a bit over the
piece size is moved while the FETCH of its second piece is held: no copy holds a prefix of its
attachment, and it opens whole in its new folder, also after a restart. Four more large messages
come from servers the relay plays: one gives the RFC822.SIZE 1,000 bytes too large, one 1,000 too
small, one caps each partial answer at 4 MiB, one answers the whole message to a partial FETCH;
each is stored whole after one fetch, its attachment served with its own bytes.

Last, copies into Sent and Drafts that the relay answers NO: over quota (a sent message and a saved
draft, filed once after space is freed and a restart) and with an uncoded NO three times (filed
once when the server takes it); each delivered once, the user told once, no refused APPEND
uploading the message.

    /usr/bin/python3 tests/e2e/moves_test.py --build BUILD_DIR [--keep] [--seed N]

Exits 0 when everything held; otherwise prints what did not and the program's log tail, exit 1.
"""
import argparse
import base64
import imaplib
import os
import random
import sqlite3
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench", "soak"))

import checks  # noqa: E402
import harness  # noqa: E402
import mail_files  # noqa: E402

USER = "a"
SERVICE_USER, SERVICE_PASSWORD = "ada@example.org", "correct horse"
# More than a first page holds (200 in conversation view): the older messages are listed by
# scrolling, headers alone, so the moves meet bodies stored and bodies not stored.
SEEDED = {"INBOX": 280, "Work": 10}
CLIENTS = 4
ROUNDS = 14
PER_REQUEST = 12
# Messages moved by another connection while both folders are read, per round.
OVERLAP_ROUNDS = 3
OVERLAP_MESSAGES = 8
# How long before the program's IMAP read deadline a held command goes on at the latest.
HOLD_MARGIN = 15
# Its base64 text makes the message a bit over the program's 8 MiB piece: two partial FETCHes.
LARGE_ATTACHMENT = 6_400_000


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def message(folder, n):
    mid = "move-%s-%d-%d@else.test" % (folder.lower(), n, os.getpid())
    raw = ("From: carl@else.test\r\nTo: %s\r\nSubject: move %s %d\r\nDate: Mon, 14 Dec 2026 10:%02d:%02d +0000\r\n"
           "Message-ID: <%s>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "%s\r\n" % (harness.address(USER), folder, n, n // 60 % 60, n % 60, mid, body_of(mid)))
    return raw.encode()


def large_message(mid, subject):
    """(attachment bytes, message bytes) of a message with one attachment "big.bin" whose base64
    text makes it a bit over the program's 8 MiB piece."""
    user = harness.address(USER)
    attachment = random.Random(mid).randbytes(LARGE_ATTACHMENT)
    encoded = base64.encodebytes(attachment).replace(b"\n", b"\r\n")
    raw = (("From: dora@else.test\r\nTo: %s\r\nSubject: %s\r\nDate: Tue, 15 Dec 2026 09:30:00 +0000\r\n"
            "Message-ID: <%s>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
            "--b1\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
            "Content-Disposition: attachment; filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            % (user, subject, mid, body_of(mid))).encode() + encoded + b"--b1--\r\n")
    return attachment, raw


def body_of(mid):
    return "Body of %s" % mid.split("@")[0]


class MovesTest:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.h = None
        self.account = None
        self.folders = {}  # full name -> identifier
        self.answers = {}  # status -> count
        self.lock = threading.Lock()
        self.relay = None  # the program reaches the IMAP server through it

    def copies_in(self, folder):
        return [r[0] for r in self.h.program.query(
            "SELECT e.identifier FROM email e JOIN folder f ON f.id = e.folder_id WHERE e.email_account_id = ? "
            "AND f.full_name = ? AND COALESCE(e.is_deleted, 0) = 0", (self.account, folder))]

    def open_folders(self):
        for ident in self.folders.values():
            self.h.app.get("/api/folders/%s?page=1&limit=20&email_account_id=%s" % (ident, self.account))

    def set_up(self):
        a = self.h.app.login(SERVICE_USER, SERVICE_PASSWORD)
        if a.status != 200:
            raise harness.Failure("login failed", a.describe())
        for folder, n in SEEDED.items():
            for i in range(n):
                self.h.dovecot.save(harness.address(USER), message(folder, i), folder)
        self.relay = harness.ImapRelay(self.h.dovecot)
        self.h.peers.serve_mail_domain(self.h.dovecot, self.h.smtp, imap_port=self.relay.port)
        added = self.h.app.post("/api/email_addresses", form={"email": harness.address(USER),
                                                              "password": harness.mail_password(USER)})
        if added.status != 201:
            raise harness.Failure("mail account set-up failed", added.describe())
        self.account = checks.account_id(self.h.program.database, harness.address(USER))

        def folders():
            for name, ident in self.h.program.query(
                    "SELECT full_name, identifier FROM folder WHERE folder_email_account_id = ?", (self.account,)):
                if name in SEEDED:
                    self.folders[name] = ident
            return sorted(self.folders) == sorted(SEEDED)
        if not harness.wait_until(folders, harness.LOADED_WAIT, 0.5):
            raise harness.Failure("folders not stored: %s" % sorted(self.folders))
        self.open_folders()

        def stored():
            inbox = len(self.copies_in("INBOX"))
            if inbox >= SEEDED["INBOX"] and len(self.copies_in("Work")) >= SEEDED["Work"]:
                return True
            # Scroll on as the page would: a page past what is stored asks for the older block.
            self.h.app.get("/api/folders/%s?page=%d&limit=20&email_account_id=%s"
                           % (self.folders["INBOX"], inbox // 20 + 1, self.account))
            return False
        # Each page scrolled stores a block more.
        if not harness.wait_while_progress(stored, lambda: (len(self.copies_in("INBOX")), len(self.copies_in("Work"))),
                                           1):
            raise harness.Failure("the seeded mail was not stored in time (%d, %d)"
                                  % (len(self.copies_in("INBOX")), len(self.copies_in("Work"))))
        # Let the first passes end, so the moves below meet bodies stored and bodies not stored.
        time.sleep(5)
        pending = self.h.program.query("SELECT COUNT(*) FROM email WHERE email_account_id = ? AND is_downloaded = 0",
                                       (self.account,))[0][0]
        log("stored; %d of %d messages still without their body" % (pending, sum(SEEDED.values())))
        if pending < 30:
            raise harness.Failure("the test needs messages whose bodies are not downloaded; only %d" % pending)

    def move(self, app, ids, source, dest):
        path = "/api/emails/move?email_account_id=%s&id=%s&source=%s&dest=%s" % (
            self.account, ",".join(ids), self.folders[source], self.folders[dest])
        a = app.put(path)
        with self.lock:
            self.answers[a.status] = self.answers.get(a.status, 0) + 1

    def moves(self):
        """Rounds of requests sent at once by every client, each naming a random part of one
        shared pick, so the same messages are in several requests in flight."""
        apps = []
        for _ in range(CLIENTS):
            w = harness.WebApp()
            w.token, w.cookie = self.h.app.token, self.h.app.cookie
            apps.append(w)
        for r in range(ROUNDS):
            source, dest = ("INBOX", "Work") if r % 2 == 0 else ("Work", "INBOX")
            pool = self.copies_in(source)
            self.rng.shuffle(pool)
            pool = pool[:PER_REQUEST * 2]
            start = threading.Barrier(CLIENTS)
            threads = []
            for app in apps:
                ids = self.rng.sample(pool, min(PER_REQUEST, len(pool)))

                def one(app=app, ids=ids):
                    start.wait()
                    self.move(app, ids, source, dest)
                threads.append(threading.Thread(target=one))
            for t in threads:
                t.start()
            for t in threads:
                t.join()  # each ends with its request, which has a time-out of its own
            # Now and then a folder is opened, as the user would, while the moves go on.
            if r % 3 == 2:
                self.open_folders()
        log("moves answered", self.answers)

    def problems(self):
        server = checks.server_messages(self.h.dovecot.conf, harness.address(USER))
        store = checks.store_messages(self.h.program.database, self.account)
        found = checks.check_store_matches_server(server, store)
        found += checks.check_server_duplicates(server)
        found += mail_files.mismatches(self.h.program.database, self.h.program.mail_dir)
        # A moved message waits in its new folder for the pass there to give it its UID; until
        # then it cannot be opened, and the store is not yet in step.
        waiting = [r[0] for r in self.h.program.query(
            "SELECT e.message_id FROM email e WHERE e.email_account_id = ? AND COALESCE(e.unique_identifier, '') = '' "
            "AND COALESCE(e.is_local, 0) = 0 AND NOT EXISTS (SELECT 1 FROM email_meta m WHERE m.email_id = e.id)",
            (self.account,))]
        if waiting:
            found.append("%d moved message(s) still waiting for their UID, e.g. %s" % (len(waiting), waiting[:5]))
        found += self.copies_without_record()
        return found

    def copies_without_record(self):
        lost = [r[0] for r in self.h.program.query(
            "SELECT e.message_id FROM email e WHERE e.email_account_id = ? AND NOT EXISTS (SELECT 1 FROM "
            "kez_email_data d WHERE d.email_account_id = e.email_account_id AND d.message_id = e.message_id)",
            (self.account,))]
        return ["%d stored copies without their content record, e.g. %s" % (len(lost), lost[:5])] if lost else []

    def settle(self, limit=harness.LOADED_WAIT):
        """The problems left once the store is in step with the server, or once `limit` seconds
        passed without a change of them (each folder pass settles some)."""
        last_open = 0
        found = []

        def settled():
            nonlocal last_open
            found[:] = self.problems()
            if found and time.monotonic() - last_open > 15:
                last_open = time.monotonic()
                self.open_folders()
            return not found
        if not harness.wait_while_progress(settled, lambda: tuple(found), 3, limit):
            log("not settled, nothing changing for %d s:\n  %s" % (limit, "\n  ".join(found)))
        return found

    def moved_while_fetched(self):
        """A new message is moved to "Work" by another connection while the program's FETCH of
        its body waits in the relay, and the pass of "Work" stores it from there before that FETCH
        goes on: the server then answers the inbox's request with nothing, and nothing may come of
        that answer."""
        user = harness.address(USER)
        mid = "moved-while-fetched-%d@else.test" % os.getpid()
        raw = ("From: dora@else.test\r\nTo: %s\r\nSubject: moved while fetched\r\n"
               "Date: Tue, 15 Dec 2026 09:00:00 +0000\r\nMessage-ID: <%s>\r\nMIME-Version: 1.0\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n" % (user, mid, body_of(mid)))
        # The message takes the inbox's next UID, and the hold is set on it before the message
        # comes: the inbox's watcher may fetch it at once.
        uid = self.h.dovecot.status(user, "uidnext")["uidnext"]

        def in_folder(folder):
            """(identifier, copy downloaded, record downloaded, record's sender, body file) of its copy."""
            rows = self.h.program.query(
                "SELECT e.identifier, e.is_downloaded, d.is_downloaded, COALESCE(d.from_email_address, ''), "
                "COALESCE(d.plain_text_message_file_name, '') FROM email e JOIN folder f ON f.id = e.folder_id "
                "LEFT JOIN kez_email_data d ON d.email_account_id = e.email_account_id AND d.message_id = e.message_id "
                "WHERE e.email_account_id = ? AND f.full_name = ? AND e.message_id = ?", (self.account, folder, mid))
            return rows[0] if rows else None

        def stored_in_work():
            row = in_folder("Work")
            return row is not None and row[1] == 1 and row[2] == 1

        errors = []
        web = harness.WebApp()
        web.token, web.cookie = self.h.app.token, self.h.app.cookie

        def move_and_store_elsewhere(_line):
            # The program waits for the held FETCH's answer only up to its read deadline: past it the
            # answer would meet a connection the program cut, and the step would prove nothing.
            released_by = time.monotonic() + harness.IMAP_READ_DEADLINE - HOLD_MARGIN
            c = imaplib.IMAP4("127.0.0.1", self.h.dovecot.plain_port)
            try:
                c.login(user, harness.mail_password(USER))
                c.select("INBOX")
                typ, _ = c.uid("MOVE", str(uid), "Work")
                if typ != "OK":
                    errors.append("the move on another connection failed: %s" % typ)
                    return
            finally:
                c.logout()
            # Opening "Work" asks for its pass.
            while not stored_in_work() and time.monotonic() < released_by:
                try:
                    web.get("/api/folders/%s?page=1&limit=20&email_account_id=%s" % (self.folders["Work"], self.account),
                            timeout=max(1, released_by - time.monotonic()))
                except OSError:
                    pass  # the opening outlasted the hold; whether Work's pass stored it is checked below
                harness.wait_until(stored_in_work, max(0, min(4, released_by - time.monotonic())), 0.2)
            if not stored_in_work():
                errors.append("the pass of Work did not store the moved message while the program still waited "
                              "for the held FETCH: %s" % (in_folder("Work"),))
        self.relay.hold(lambda line: harness.body_fetch(line, uid), move_and_store_elsewhere, "INBOX")
        self.h.dovecot.save(user, raw.encode(), "INBOX")
        # Once the hold was taken the program asked for this UID, and the message may be in "Work" already.
        saved = self.server_uids("INBOX", [mid])
        if saved != [uid] and not self.relay.taken.is_set():
            raise harness.Failure("the new message is on the server as UIDs %s, not as the next UID %d" % (saved, uid))
        # The inbox's watcher starts the pass. Opening the inbox would also start its
        # reconciliation, which could take the inbox's copy (and the content with it) away while
        # the FETCH is held, and the answer would then meet no copy to store into.
        if not harness.wait_until(self.relay.taken.is_set, 20, 0.2):
            self.h.app.get("/api/folders/%s?page=1&limit=20&email_account_id=%s" % (self.folders["INBOX"], self.account))
            if not harness.wait_until(self.relay.taken.is_set, harness.LOADED_WAIT, 0.2):
                raise harness.Failure("the program did not ask for the body of UID %d" % uid)
        # The move on another connection and the pass of "Work" run while the FETCH is held.
        if not harness.wait_until(self.relay.fired.is_set, harness.LOADED_WAIT, 0.2):
            raise harness.Failure("the held FETCH of UID %d did not go on" % uid)
        if errors:
            return errors
        # The inbox's pass has dealt with the empty answer once its reconciliation let the copy go.
        deadline = time.monotonic() + harness.LOADED_WAIT
        while in_folder("INBOX") is not None and time.monotonic() < deadline:
            self.open_folders()
            harness.wait_until(lambda: in_folder("INBOX") is None, 5, 0.5)
        row = in_folder("Work")
        found = []
        if in_folder("INBOX") is not None:
            found.append("the inbox still holds the moved message: %s" % (in_folder("INBOX"),))
        if row is None or row[1:] != (1, 1, "dora@else.test") + row[4:] or not row[4]:
            found.append("the moved message is stored without its content: %s" % (row,))
            return found
        found += checks.check_bodies(self.h.app, self.account, [(row[0], "Work", mid)], body_of)
        log("a message moved while its body was fetched keeps the body its new folder stored")
        return found

    def web_app(self):
        """Another web-application client of the same session, for requests sent in parallel."""
        w = harness.WebApp()
        w.token, w.cookie = self.h.app.token, self.h.app.cookie
        return w

    def server_move(self, uids, source, dest):
        """Moves messages on another connection, as another mail client would."""
        c = imaplib.IMAP4("127.0.0.1", self.h.dovecot.plain_port)
        try:
            c.login(harness.address(USER), harness.mail_password(USER))
            c.select(source)
            typ, _ = c.uid("MOVE", ",".join(str(u) for u in uids), dest)
            return typ == "OK"
        finally:
            c.logout()

    def server_uids(self, folder, mids):
        wanted = set(mids)
        return [int(m["uid"]) for m in self.h.dovecot.messages(harness.address(USER), folder, "uid hdr.message-id")
                if m.get("hdr.message-id", "").strip().strip("<>") in wanted]

    def overlapping_reconciliation_and_store(self):
        """Rounds of messages whose bodies are stored, moved from the inbox to "Work" on another
        connection, and both folders opened at once: the inbox's reconciliation removes the copies
        it still lists while the pass of "Work" stores the new ones on the same content. No copy
        may be left without its content record, and each opens with its body."""
        moved = []
        for r in range(OVERLAP_ROUNDS):
            stored = [row for row in self.h.program.query(
                "SELECT e.message_id FROM email e JOIN folder f ON f.id = e.folder_id WHERE e.email_account_id = ? "
                "AND f.full_name = 'INBOX' AND e.is_downloaded = 1 AND e.message_id LIKE 'move-%'", (self.account,))]
            mids = [row[0] for row in stored if row[0] not in moved][:OVERLAP_MESSAGES]
            uids = self.server_uids("INBOX", mids)
            if not uids or not self.server_move(uids, "INBOX", "Work"):
                return ["round %d: the move on another connection failed (%d messages)" % (r, len(uids))]
            opened = [threading.Thread(target=self.web_app().get, args=(
                "/api/folders/%s?page=1&limit=20&email_account_id=%s" % (self.folders[f], self.account),))
                for f in ("INBOX", "Work")]
            for t in opened:
                t.start()
            for t in opened:
                t.join()  # each ends with its request, which has a time-out of its own
            moved += mids
        # Settled means, among the rest, that no copy is without its content record.
        found = self.settle()
        copies = [c for c in checks.stored_copies(self.h.program.database, self.account) if c[2] in set(moved)]
        found += checks.check_bodies(self.h.app, self.account, copies, body_of)
        if not found:
            log("%d messages moved while both folders were read keep their content" % len(moved))
        return found

    def take_record(self, mid):
        """Removes the message's content record by SQL with its files, as a removal of its last
        copy takes them (a kill, or an old race of that removal with a store, left copies so)."""
        for names in self.h.program.query(
                "SELECT plain_text_message_file_name, html_message_file_name FROM kez_email_data WHERE "
                "email_account_id = ? AND message_id = ?", (self.account, mid)):
            for name in names:
                if name and os.path.isfile(name):
                    os.remove(name)
        db = sqlite3.connect(self.h.program.database, timeout=harness.LOADED_WAIT)
        try:
            db.execute("DELETE FROM kez_email_data WHERE email_account_id = ? AND message_id = ?", (self.account, mid))
            db.commit()
        finally:
            db.close()

    def has_record(self, mid):
        return bool(self.h.program.query(
            "SELECT 1 FROM kez_email_data WHERE email_account_id = ? AND message_id = ? AND is_downloaded = 1",
            (self.account, mid)))

    def record_lost_opens(self):
        """Copies whose content record is gone: one is listed with its subject and identifier, gets
        record and body back by its folder's next pass, and opens with its body through the
        identifier the list gives; another, opened at once by its own identifier, opens with its
        body and has its record again."""
        rows = self.h.program.query(
            "SELECT e.identifier, e.message_id, e.subject FROM email e JOIN folder f ON f.id = e.folder_id WHERE "
            "e.email_account_id = ? AND f.full_name = 'Work' AND e.is_downloaded = 1 AND e.message_id LIKE 'move-%' "
            "ORDER BY e.time_sent DESC LIMIT 2", (self.account,))
        if len(rows) < 2:
            return ["no two stored messages in Work to take the records of"]
        found = []
        (_, listed_mid, subject), (ident, mid, _) = rows
        self.take_record(listed_mid)
        work = self.folders["Work"]
        page = self.h.app.get("/api/folders/%s/conversations?email_account_id=%s&page=1&limit=50" % (work, self.account))
        lines = (page.json() or {}).get("conversations") if page.status == 200 else None
        if not isinstance(lines, list):
            return ["the Work page did not answer: %s" % page.describe(300)]
        if any(not line for line in lines):
            found.append("the Work page shows an empty entry: %s" % page.describe(1500))
        line = [x for x in lines if x and x.get("subject") == subject and x.get("identifier")]
        if not line:
            return found + ["the copy without its record is not listed with its subject and identifier: %s"
                            % page.describe(3000)]
        # Opening the folder asks for its pass, which fetches the copy again.
        self.open_folders()
        if not harness.wait_until(lambda: self.has_record(listed_mid), harness.LOADED_WAIT, 0.5):
            found.append("the pass of Work did not bring the record of the listed copy back")
        opened = self.h.app.get("/api/conversations/%s?email_account_id=%s&folder=%s"
                                % (line[0]["identifier"], self.account, work))
        emails = ((opened.json() or {}).get("conversation") or {}).get("emails") if opened.status == 200 else None
        if not emails or body_of(listed_mid) not in (emails[-1].get("detailed_content") or ""):
            found.append("the listed copy does not open with its body: %s" % opened.describe(1500))

        self.take_record(mid)
        found += checks.check_bodies(self.h.app, self.account, [(ident, "Work", mid)], body_of)
        if not self.has_record(mid):
            found.append("the copy whose record was removed opened without getting one again")
        if not found:
            log("copies without their content record are listed, come back with the next pass and open with "
                "their body")
        return found

    def failed_opening(self):
        """An opening whose download fails answers the failure, not an empty message: while the
        program's FETCH of a pending message's body waits in the relay, another client deletes the
        message, so the server sends no body."""
        rows = self.h.program.query(
            "SELECT e.identifier, e.unique_identifier FROM email e JOIN folder f ON f.id = e.folder_id WHERE "
            "e.email_account_id = ? AND f.full_name = 'INBOX' AND e.is_downloaded = 0 AND "
            "COALESCE(e.unique_identifier, '') <> '' ORDER BY e.time_sent LIMIT 1", (self.account,))
        if not rows:
            return ["no message without its body in the inbox to open"]
        ident, uid = rows[0][0], int(rows[0][1])
        errors = []

        def delete_elsewhere(_line):
            c = imaplib.IMAP4("127.0.0.1", self.h.dovecot.plain_port)
            try:
                c.login(harness.address(USER), harness.mail_password(USER))
                c.select("INBOX")
                typ, _ = c.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)")
                typ2, _ = c.expunge()
                if typ != "OK" or typ2 != "OK":
                    errors.append("the delete on another connection failed: %s %s" % (typ, typ2))
            finally:
                c.logout()
        self.relay.hold(lambda line: harness.body_fetch(line, uid), delete_elsewhere, "INBOX")
        a = self.h.app.get("/api/emails/%s?email_account_id=%s" % (ident, self.account))
        if not self.relay.fired.is_set():
            self.relay.hold(lambda _line: False, None)
            return ["the opening did not ask for the body: %s" % a.describe(300)]
        if errors:
            return errors
        j = a.json() if a.status == 200 else None
        if not isinstance(j, dict) or j.get("email") is not None:
            return ["an opening whose download failed did not answer the failure: %s" % a.describe(1500)]
        log("an opening whose download failed answers the failure")
        return []

    def large_moved_between_pieces(self):
        """A message a bit over the piece size is moved to "Work" by another connection while the
        program's FETCH of its second piece waits in the relay: no copy lists or serves a prefix
        of its attachment, and the message opens whole in "Work", also after a restart."""
        user = harness.address(USER)
        mid = "large-moved-%d@else.test" % os.getpid()
        attachment, raw = large_message(mid, "large moved")
        errors = []

        # The message takes the inbox's next UID; only a message fetched in pieces is asked for
        # from an offset: this one's second piece.
        uid = self.h.dovecot.status(user, "uidnext")["uidnext"]

        def later_piece(line):
            piece = harness.body_fetch(line, uid)
            return piece is not None and piece[0] > 0

        def move_away(_line):
            if not self.server_move([uid], "INBOX", "Work"):
                errors.append("the move on another connection failed: UID %d" % uid)
        # Held before the message comes: the inbox's watcher may fetch it at once.
        self.relay.hold(later_piece, move_away, "INBOX")
        self.h.dovecot.save(user, raw, "INBOX")
        saved = self.server_uids("INBOX", [mid])
        if saved != [uid] and not self.relay.taken.is_set():
            raise harness.Failure("the large message is on the server as UIDs %s, not as the next UID %d"
                                  % (saved, uid))

        def copies():
            """(identifier, folder, copy downloaded) of each stored copy."""
            return self.h.program.query(
                "SELECT e.identifier, f.full_name, e.is_downloaded FROM email e JOIN folder f ON f.id = e.folder_id "
                "WHERE e.email_account_id = ? AND e.message_id = ?", (self.account, mid))

        def prefixes():
            """Attachment files of the message that hold less than the attachment."""
            short = []
            for path, in self.h.program.query("SELECT attachment_path FROM email_attachment WHERE message_id = ?",
                                              (mid,)):
                try:
                    size = os.path.getsize(path)
                except OSError:
                    continue
                if size != len(attachment):
                    short.append((path, size))
            return short

        # The inbox's pass fetches the new message's body; opening it asks for it too.
        opener = None
        if not harness.wait_until(self.relay.taken.is_set, 20, 0.2):
            inbox = [c for c in copies() if c[1] == "INBOX"]
            if inbox:
                opener = threading.Thread(target=self.web_app().get, args=(
                    "/api/emails/%s?email_account_id=%s" % (inbox[0][0], self.account),))
                opener.start()
            if not harness.wait_until(self.relay.taken.is_set, harness.LOADED_WAIT, 0.2):
                raise harness.Failure("the program did not ask for the second piece of the large message")
        if not harness.wait_until(self.relay.fired.is_set, harness.LOADED_WAIT, 0.2):
            raise harness.Failure("the held FETCH of the second piece did not go on")
        if errors:
            return errors
        found = []
        seen_short = []

        def whole_in_work():
            seen_short.extend(prefixes())
            return any(c[1] == "Work" and c[2] == 1 for c in copies()) and not any(c[1] == "INBOX" for c in copies())
        deadline = time.monotonic() + harness.LOADED_WAIT
        while not whole_in_work() and time.monotonic() < deadline:
            self.open_folders()
            harness.wait_until(whole_in_work, 5, 0.3)
        if opener:
            opener.join()  # it ends with its request, which has a time-out of its own
        if seen_short:
            found.append("a stored copy held a prefix of the attachment: %s" % sorted(set(seen_short))[:3])
        if not whole_in_work():
            found.append("the large message is not stored whole in Work alone: %s" % (copies(),))
            return found

        def served_whole(when):
            work = [c for c in copies() if c[1] == "Work"]
            return self.attachment_served(work[0][0], attachment, when + ": the copy in Work")
        found += served_whole("moved while fetched")
        self.h.program.stop()
        self.h.program.start()
        self.h.connect_push()
        self.h.app.get("/api/account")
        found += served_whole("after a restart")
        if not found:
            cut = "went away while it was fetched" in self.h.program.log()
            log("a large message moved between its pieces opens whole in its new folder (%s)"
                % ("its cut answer refused" if cut else "the server answered no piece of it"))
        return found

    def attachment_served(self, ident, attachment, what):
        """Problems with the message's one attachment "big.bin" as the web application gets it."""
        view = self.h.app.get("/api/emails/%s?email_account_id=%s" % (ident, self.account))
        j = view.json() if view.status == 200 else None
        listed = [x for x in ((j or {}).get("email") or {}).get("attachments", [])
                  if x.get("filename", x.get("file_name")) == "big.bin"]
        if len(listed) != 1:
            return ["%s lists %d attachments called big.bin (status %d)" % (what, len(listed), view.status)]
        got = self.h.app.get("/api/email_attachment/%s" % listed[0]["id"])
        if got.status != 200 or got.body != attachment:
            return ["%s: the attachment is served as %d bytes of %d (status %d)"
                    % (what, len(got.body), len(attachment), got.status)]
        return []

    def large_answered_unlike_dovecot(self):
        """Large messages from servers whose answers are not Dovecot's (the relay plays them): one
        gives the RFC822.SIZE 1,000 bytes too large, one 1,000 too small (an estimate), one caps
        every partial answer at 4 MiB, one ignores the partial request and answers the whole
        message. Each is stored whole after one fetch (its first piece asked for once; the whole
        answer asked for once), and its attachment downloads with its own bytes."""
        user = harness.address(USER)
        found = []
        log_from = len(self.h.program.log())
        self.relay.lines = []
        cases = [("its size given 1000 bytes too large", "shift+", lambda: self.relay.shift_sizes(1000)),
                 ("its size given 1000 bytes too small", "shift-", lambda: self.relay.shift_sizes(-1000)),
                 ("every partial answer capped at 4 MiB", "capped", lambda: self.relay.answer_pieces("cap", 4 << 20)),
                 ("the partial request ignored", "whole", lambda: self.relay.answer_pieces("whole"))]
        for how, name, server in cases:
            what = "a large message, %s," % how
            mid = "large-%s-%d@else.test" % (name, os.getpid())
            attachment, raw = large_message(mid, "large %s" % name)
            server()
            self.h.dovecot.save(user, raw, "INBOX")
            uid = self.server_uids("INBOX", [mid])

            def stored():
                return self.h.program.query(
                    "SELECT e.identifier FROM email e JOIN folder f ON f.id = e.folder_id WHERE e.email_account_id = ? "
                    "AND f.full_name = 'INBOX' AND e.message_id = ? AND e.is_downloaded = 1", (self.account, mid))
            # The inbox's watcher fetches it; opening the inbox asks for a pass too.
            if not harness.wait_until(stored, 30, 0.3):
                self.open_folders()
                harness.wait_until(stored, harness.LOADED_WAIT, 0.3)
            rows = stored()
            self.relay.shift_sizes(0)
            self.relay.answer_pieces(None)
            if not rows or len(uid) != 1:
                found.append("%s is not stored with its body (server UIDs %s)" % (what, uid))
                continue
            found += self.attachment_served(rows[0][0], attachment, what)
            with self.relay.lock:
                asked = [p for p in (harness.body_fetch(x, uid[0]) for x in self.relay.lines) if p]
            first_pieces = [p for p in asked if p[0] == 0 and p[1] is not None]
            if len(first_pieces) != 1 or (name == "whole" and len(asked) != 1):
                found.append("%s was fetched %d times (%d asks in all)" % (what, len(first_pieces), len(asked)))
        self.relay.lines = None
        if "went away while it was fetched" in self.h.program.log()[log_from:]:
            found.append("a message that stayed was taken for one that went away")
        if not found:
            log("large messages stored whole and fetched once from servers that estimate their sizes, cap their"
                " answers or ignore the partial request")
        return found

    def send(self, subject, **extra):
        """Sends (or with is_draft="1" saves) a message over 64 KiB; its identifier."""
        form = {"to": "archive@elsewhere.test", "email_account_id": str(self.account), "subject": subject,
                "content": "".join("<p>line %d of the minutes</p>" % i for i in range(8000))}
        form.update(extra)
        a = self.h.app.post("/api/emails/send", form=form)
        if a.status != 201:
            raise harness.Failure("send %r refused" % subject, a.describe())
        rows = self.outgoing_rows(subject)
        if len(rows) != 1:
            raise harness.Failure("%r stored %d times" % (subject, len(rows)))
        return rows[0][0]

    def outgoing_rows(self, subject):
        """(identifier, folder type, UID, outbox status) of each stored copy with this subject."""
        return self.h.program.query(
            "SELECT e.identifier, f.folder_type, COALESCE(e.unique_identifier, ''), m.status FROM email e JOIN folder f "
            "ON f.id = e.folder_id LEFT JOIN email_meta m ON m.email_id = e.id WHERE e.email_account_id = ? AND "
            "e.subject = ?", (self.account, subject))

    def told_refused(self, ident, since):
        return [e.get("data") or {} for e in self.h.push.events[since:] if e.get("type") == "SENT_COPY_REFUSED"
                and (e.get("data") or {}).get("identifier") == ident]

    def delivered(self, subject):
        import email
        return [raw for _, raw in self.h.smtp.delivered()
                if harness.decode_header_text(email.message_from_bytes(raw).get("Subject", "")) == subject]

    def on_server(self, mailbox, subject):
        return [m for m in self.h.dovecot.messages(harness.address(USER), mailbox) if m["subject"] == subject
                and "\\Deleted" not in m.get("flags", "").split()]

    def filed(self, subject, mailbox, folder_type):
        """Whether the server's mailbox holds the message once and the store lists it once, there,
        as the server's copy (its UID, no outbox record left)."""
        rows = self.outgoing_rows(subject)
        return (len(self.on_server(mailbox, subject)) == 1 and len(rows) == 1 and rows[0][1] == folder_type
                and rows[0][2] != "" and rows[0][3] is None)

    def refused_copies(self):
        """Copies into Sent and Drafts that the server refuses with answers that pass (the relay
        answers the program's APPENDs NO until told otherwise): a sent message and a saved draft
        over quota are filed once after space is freed (and the program started again: the pause
        of a quota refusal grows to hours), a sent message refused three times with an uncoded NO
        is filed once when the server takes it. Each was delivered once, the user was told once
        while the copy waited, the sent message was listed in Sent meanwhile, and no refused
        APPEND uploaded the message."""
        found = []
        pid = os.getpid()
        sent, draft = "Sent over quota %d" % pid, "Draft over quota %d" % pid
        mark = self.h.push.mark()
        start = len(self.relay.appends)
        self.relay.refuse_appends("[OVERQUOTA] Quota exceeded (mailbox for user is full)")
        idents = {sent: self.send(sent), draft: self.send(draft, is_draft="1")}
        if not harness.wait_until(lambda: all(self.told_refused(i, mark) for i in idents.values()), harness.LOADED_WAIT,
                                  0.5):
            return ["the user was not told that the copies were refused: %s" % self.relay.appends[start:]]
        for subject, ident in idents.items():
            told = self.told_refused(ident, mark)
            if not told[0].get("reason", "").startswith("[OVERQUOTA]"):
                found.append("%r: the server's answer not given: %s" % (subject, told))
        rows = self.outgoing_rows(sent)
        if len(rows) != 1 or rows[0][1] != "sent" or rows[0][3] != "upload":
            found.append("the delivered message does not wait listed in Sent: %s" % rows)
        with self.relay.lock:
            refused = self.relay.appends[start:]
        if not refused or any(not a[2] or a[3] for a in refused):
            found.append("the APPENDs while the mailbox was full: %s (mailbox, size, refused, bytes uploaded)"
                         % refused)
        # The user frees space; at its next start the program tries again at once.
        self.relay.refuse_appends(None)
        told = {s: len(self.told_refused(i, mark)) for s, i in idents.items()}
        lifted = len(self.relay.appends)
        self.h.program.stop()
        self.h.program.start()
        self.h.connect_push()
        self.h.app.get("/api/account")
        if not harness.wait_until(lambda: self.filed(sent, "Sent", "sent") and self.filed(draft, "Drafts", "drafts"),
                                  harness.LOADED_WAIT, 1):
            found.append("not filed once space was freed: %s %s, server Sent %d, Drafts %d" % (
                self.outgoing_rows(sent), self.outgoing_rows(draft), len(self.on_server("Sent", sent)),
                len(self.on_server("Drafts", draft))))
        with self.relay.lock:
            after = self.relay.appends[lifted:]
        if sorted(a[0] for a in after) != ["Drafts", "Sent"] or any(a[2] for a in after):
            found.append("the APPENDs once space was freed: %s" % after)
        if told != {sent: 1, draft: 1}:
            found.append("the user was told %s times" % told)

        # Three uncoded refusals, then the server takes it: the pauses before the tries are short.
        subject = "Sent while the server refuses %d" % pid
        mark = self.h.push.mark()
        start = len(self.relay.appends)
        self.relay.refuse_appends("Mailbox temporarily unavailable", times=3)
        ident = self.send(subject)
        # The pauses after the three refusals (each twice the one before) are the program's.
        pauses = harness.COPY_FIRST_PAUSE * (1 + 2 + 4)
        if not harness.wait_until(lambda: self.filed(subject, "Sent", "sent"), pauses + harness.LOADED_WAIT, 1):
            found.append("the copy refused three times was not filed: %s, server Sent %d" % (
                self.outgoing_rows(subject), len(self.on_server("Sent", subject))))
        with self.relay.lock:
            tries = self.relay.appends[start:]
        if [a[2] for a in tries] != [True, True, True, False] or any(a[3] for a in tries):
            found.append("the APPENDs of the copy refused three times: %s" % tries)
        told = self.told_refused(ident, mark)
        if len(told) != 1:
            found.append("the user was told %d times of the refused copy" % len(told))
        for s in (sent, draft, subject):
            if len(self.delivered(s)) != (0 if s == draft else 1):
                found.append("%r delivered %d times" % (s, len(self.delivered(s))))
        if not found:
            log("copies refused over quota and with an uncoded NO are filed once when the server takes them")
        return found

    def run(self):
        self.set_up()
        found = self.failed_opening()
        self.moves()
        found += self.settle()
        if self.answers.keys() != {200}:
            found.append("move requests answered %s" % self.answers)
        copies = checks.stored_copies(self.h.program.database, self.account)
        found += checks.check_bodies(self.h.app, self.account, copies, body_of)
        # Opening may have fetched bodies: their files must belong to rows too.
        found += mail_files.mismatches(self.h.program.database, self.h.program.mail_dir)
        log("%d messages stored, each opened" % len(copies))
        found += self.moved_while_fetched()
        # The inbox lets its copy of the moved message go; the store is in step with the server.
        found += self.settle()
        found += self.overlapping_reconciliation_and_store()
        found += self.record_lost_opens()
        found += self.large_moved_between_pieces()
        found += self.large_answered_unlike_dovecot()
        found += self.refused_copies()
        found += self.settle()
        return found


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    args = p.parse_args()
    log("seed", args.seed)
    test = MovesTest(args)
    test.h = harness.Harness(args.build, names=(USER,), keep=args.keep)
    found = None
    try:
        test.h.start()
        found = test.run()
    except harness.Failure as f:
        found = [str(f)]
    finally:
        if found and test.h.program:
            log("program log tail:\n" + test.h.program.log_tail(30))
        if args.keep:
            log("kept", test.h.root)
        test.h.stop()
        if test.relay:
            test.relay.stop()
    if found:
        log("FAILED:\n  " + "\n  ".join(found))
        return 1
    log("every message stored once, in its folder, opening with its body; files and rows agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
