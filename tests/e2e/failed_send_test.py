#!/usr/bin/python3
"""A send that fails for good, through the program started by its own start-up:

- restart: the SMTP server refuses and the IMAP server is stopped right after the send was
  accepted; after the three "EMAIL_SEND_FAILED" the program is quit and started again, the SMTP
  server now takes mail and the IMAP server is back 15 s later. Nothing is delivered without a new
  request, the server's Drafts ends with at most one copy, and the message is stored once, as the
  draft it now is (in Drafts, still to be sent);
- logout: the SMTP server refuses until the three "EMAIL_SEND_FAILED"; the user logs out and in
  again and the SMTP server takes mail from then on: nothing is delivered without a new request,
  the message is stored and listed once, as a draft, and the server's Drafts holds at most one
  copy. Then again with the IMAP server down during the failures and back a little after the login;
- resend: with the IMAP server up, a send fails for good and leaves its copy in the server's
  Drafts; as soon as that copy is there the user sends the message again in its place. It is
  delivered once; Sent holds it once and Drafts not at all, on the server and in the store;
- save_then_send: a form with an upload is saved as a draft and sent at once, the send not naming
  the draft: the recipient gets the file, and the draft stays, whole (store, server's Drafts),
  listed among the drafts; a send naming an attachment id that never existed is refused, nothing delivered;
- draft_without_smtp: a draft saved as the SMTP server becomes unreachable, while the IMAP
  server is away for a while, is in the server's Drafts once IMAP is back, with "DRAFT_SAVED"
  and no "EMAIL_SEND_FAILED";
- short_outage, long_outage: a send is accepted and the IMAP server is stopped at once, for 25 s
  and for 2 minutes, while the SMTP server takes the message. Once the IMAP server is back, with
  no request and no restart, the server's Sent holds the message once, the store lists it in Sent
  only, and it can be deleted; it was delivered once. During the long outage a second message,
  delivered too, is deleted while it is on no server yet: it goes, and does not come back;
- refused_copy: the IMAP server stores no message over 200,000 bytes, and a larger one is sent.
  It is delivered once; the copy into Sent ends after one refused try (the user is told, no copy
  job waits any more), the message is listed in Sent on this computer alone, also after the Sent
  folder is read again, and it can be deleted at once.
- contacts: a second service user, B, uses the program on the same machine: he logs in, sets up
  his mail account, generates a key, reads his mail and logs out. A logs in with B as a secure
  contact, and for each way B stops being (or stays) A's contact (A's import alone, A deletes B,
  A declines B's request, B drops out of A's list at the service) everything B stores here stays
  as it was and A's lists show B only where they should. B logs in again at the end: his key,
  private key, account and mail are there and his mail opens.
- drafts renamed: a send waits (SMTP refuses) and a draft is not filed yet (IMAP down) when the
  server's Drafts is renamed and listed as the drafts mailbox under its new name; after the folder
  sync both are listed there with their files, the send ends as it would have without the rename
  and the draft is filed in the renamed mailbox.
- half_pair: the password key pair lost its private half (what a kill between its two writes
  left) and a key export left its folder; the program starts and removes the folder, and the mail
  password entered again is sealed to a whole new pair.

    /usr/bin/python3 tests/e2e/failed_send_test.py --build BUILD_DIR [--keep] [--part PART]

(CTest runs each part of PARTS as a program of its own, e2e_failed_send_PART.)

Exits 0 when every step passed; on a failure prints the step, what showed it and the tail of the
program's log, and exits 1.
"""
import datetime
import email
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from email.mime.text import MIMEText  # noqa: E402
from e2e_test import (A, B, NOTES, as_message, check, json_text, mime_head, settle_fetches,  # noqa: E402
                      upload)
from reconnect_test import Run  # noqa: E402

IMAP_BACK_AFTER = 15  # seconds after the restart
# Three attempts, one firing of the job queue apart, and the copy jobs after them: a deadline, not
# a measure.
ATTEMPTS_LIMIT = 3 * harness.JOB_FIRING + harness.LOADED_WAIT
# How long after the restart the program is watched for a delivery nobody asked for: longer than
# the start-up sweep and several passes of the job queue.
WATCH_AFTER_RESTART = 40
# The same after a login (its sweep runs with the login).
WATCH_AFTER_LOGIN = 25
IMAP_BACK_AFTER_LOGIN = 5


class Sending(Run):
    smtp_gate = None  # the gate in front of the SMTP server; open but where a step shuts it

    def folder(self, kind):
        rows = self.h.program.query("SELECT id, identifier FROM folder WHERE folder_email_account_id = ? AND "
                                    "folder_type = ?", (self.accounts[A], kind))
        check(rows, "the account's %s folder" % kind)
        return rows[0]

    def rows(self, subject):
        """(folder type, UID, outbox status or None) of every stored copy with this subject."""
        return self.h.program.query(
            "SELECT f.folder_type, e.unique_identifier, m.status FROM email e JOIN folder f ON f.id = e.folder_id "
            "LEFT JOIN email_meta m ON m.email_id = e.id WHERE e.email_account_id = ? AND e.subject = ? "
            "ORDER BY e.id", (self.accounts[A], subject))

    def identifier(self, subject):
        rows = self.h.program.query("SELECT identifier FROM email WHERE email_account_id = ? AND subject = ?",
                                    (self.accounts[A], subject))
        check(len(rows) == 1, "one stored message %r" % subject, str(rows))
        return rows[0][0]

    def server(self, mailbox, subject):
        return [m for m in self.h.dovecot.messages(A, mailbox) if m["subject"] == subject
                and "\\Deleted" not in m.get("flags", "").split()]

    def delivered(self, subject):
        return [meta for meta, raw in self.h.smtp.delivered()
                if harness.decode_header_text(email.message_from_bytes(raw).get("Subject", "")) == subject]

    def jobs_waiting(self, identifier):
        """Outgoing job rows of the message that may still run."""
        return self.h.program.query(
            "SELECT t.topic, t.status FROM task t JOIN email e ON e.id = json_extract(t.input, '$.EmailId') "
            "WHERE e.identifier = ? AND t.status IN ('pending', 'running', 'retry')", (identifier,))

    def send(self, subject, **extra):
        form = {"to": B, "email_account_id": str(self.accounts[A]), "subject": subject,
                "content": "<p>%s</p>" % subject}
        form.update(extra)
        a = self.app.post("/api/emails/send", form)
        check(a.status == 201 and a.json() == "success", "send %r accepted" % subject, a.describe())

    def list_drafts(self):
        """The Drafts folder's first page as the web application lists it, after the folder
        check that the listing asks for has read the server's Drafts again."""
        line = "folder: [Drafts]"
        seen = self.log().count(line)
        page = self.app.expect(self.app.get("/api/folders/%s/conversations?email_account_id=%s&page=1&limit=50"
                                            % (self.folder("drafts")[1], self.accounts[A])))
        self.wait(lambda: self.log().count(line) > seen, harness.LOADED_WAIT, "the Drafts folder read again")
        settle_fetches(self)
        return page

    def pushes(self, kind, identifier, since):
        return [e for e in self.h.push.events[since:] if e.get("type") == kind
                and (e.get("data") or {}).get("identifier") == identifier]

    def send_refused(self, subject):
        """Sends while the SMTP server refuses; the message's identifier once its three attempts
        have each pushed "EMAIL_SEND_FAILED"."""
        mark = self.h.push.mark()
        self.h.smtp.refuse(True)
        self.send(subject)
        ident = self.identifier(subject)
        return ident, lambda: self.wait(lambda: len(self.pushes("EMAIL_SEND_FAILED", ident, mark)) >= 3,
                                        ATTEMPTS_LIMIT, "three EMAIL_SEND_FAILED")


def step_login(r):
    info = r.h.peers.info
    r.smtp_gate = harness.TcpGate(r.h.smtp.port)
    r.h.peers.serve_mail_domain(r.h.dovecot, r.h.smtp, smtp_port=r.smtp_gate.port)
    r.app.expect(r.app.login(info["user_email"], info["user_password"]))
    r.set_up(A)
    # A send is stored in Drafts: the folders are known first.
    r.wait(lambda: r.h.program.query("SELECT id FROM folder WHERE folder_email_account_id = ? AND folder_type = "
                                     "'drafts'", (r.accounts[A],)), harness.LOADED_WAIT, "the account's Drafts folder")
    settle_fetches(r)


def restart(r, while_stopped=lambda: None):
    r.h.program.stop()
    while_stopped()
    r.h.program.start()
    r.h.connect_push()
    # A request with the new channel's cookie gives its session the login the pushes need.
    r.app.expect(r.app.get("/api/account"))


def step_half_pair(r):
    """A kill between the two writes of the password key pair left its public half alone, and a
    key export its folder. The program starts, removes the folder, and the mail password entered
    next is sealed to a whole new pair."""
    h = r.h
    gone = []
    # The same kill left a key export's folder, with the unlocked key in it, in the program's
    # temporary folder.
    leftover = tempfile.mkdtemp(prefix="kez-keyexport-", dir=h.program.temp_dir)
    with open(os.path.join(leftover, "priv_key.asc1234"), "w") as f:
        f.write("-----BEGIN PGP PRIVATE KEY BLOCK-----\n")
    restart(r, lambda: gone.append(
        h.program.break_store("DELETE FROM pgp_key WHERE purpose = 'password' AND key_type = 'private' "
                              "AND pgp_key_kez_user_id = ?", (A_SERVICE_ID,))))
    check(gone == [1], "the password pair lost its private half", str(gone))
    check(not os.path.exists(leftover), "the key export's leftover folder removed at start", leftover)
    r.set_up(A)  # the password, entered again
    pair = h.program.query("SELECT key_type, key_id FROM pgp_key WHERE purpose = 'password' "
                           "AND pgp_key_kez_user_id = ? ORDER BY key_type", (A_SERVICE_ID,))
    check([t for t, _ in pair] == ["private", "public"] and pair[0][1] == pair[1][1], "a whole password key pair",
          str(pair))


def step_restart(r):
    h = r.h
    subject = "Refused then restarted"
    ident, failed_three_times = r.send_refused(subject)
    h.dovecot.stop()
    failed_three_times()

    restart(r, lambda: h.smtp.refuse(False))
    restarted = time.monotonic()
    mark = h.push.mark()
    time.sleep(IMAP_BACK_AFTER)
    h.dovecot.serve()

    left_for_the_user(r, subject, ident, restarted, WATCH_AFTER_RESTART, mark)


def left_for_the_user(r, subject, ident, since, watch, mark):
    """A send that failed for good, watched for `watch` seconds from `since`: nothing delivered
    or reported sent, at most one copy in the server's Drafts, stored and listed once as a draft
    still to be sent."""
    h = r.h

    # The copy into Drafts (if its attempts were not used up while the server was down) and its
    # reload have run, and the watch is long enough for any delivery to have started.
    def settled():
        if time.monotonic() - since < watch or r.jobs_waiting(ident):
            return False
        return not r.server("Drafts", subject) or all(row[1] for row in r.rows(subject))
    r.wait(settled, ATTEMPTS_LIMIT + watch, "the outgoing jobs of %r to settle" % subject)
    settle_fetches(r)

    check(not r.delivered(subject), "nothing delivered without a new request", str(r.delivered(subject)))
    check(not r.pushes("EMAIL_SENT", ident, mark), "no EMAIL_SENT", str(h.push.events[mark:])[:1500])
    copies = r.server("Drafts", subject)
    check(len(copies) <= 1, "at most one copy in the server's Drafts", str(copies))
    check(not r.server("Sent", subject), "nothing in the server's Sent")
    rows = r.rows(subject)
    check(len(rows) == 1 and rows[0][0] == "drafts" and rows[0][2] == "upload",
          "stored once, in Drafts, still to be sent", str(rows))
    r.list_drafts()
    page = r.list_drafts()  # what the check asked by the first listing left
    listed = [c for c in page.get("conversations", []) if c.get("subject") == subject]
    check(len(listed) == 1, "listed once among the drafts", str(page)[:1500])


def logout_and_login(r, imap_down):
    h = r.h
    subject = "Refused then logged out" + (" while IMAP was down" if imap_down else "")
    ident, failed_three_times = r.send_refused(subject)
    if imap_down:
        h.dovecot.stop()
    failed_three_times()

    r.app.expect(r.app.delete("/api/account/logout"), 204)
    h.smtp.refuse(False)
    info = h.peers.info
    r.app.expect(r.app.login(info["user_email"], info["user_password"]))
    logged_in = time.monotonic()
    mark = h.push.mark()
    if imap_down:
        # Down a little longer: the login's sweep runs before the server is back.
        time.sleep(IMAP_BACK_AFTER_LOGIN)
        h.dovecot.serve()
    left_for_the_user(r, subject, ident, logged_in, WATCH_AFTER_LOGIN, mark)


def step_logout(r):
    logout_and_login(r, False)


def step_logout_imap_down(r):
    logout_and_login(r, True)


def step_resend(r):
    h = r.h
    subject = "Refused then sent by hand"
    ident, failed_three_times = r.send_refused(subject)
    failed_three_times()
    r.wait(lambda: r.server("Drafts", subject), harness.LOADED_WAIT, "the copy of the failed send in the server's Drafts")
    h.smtp.refuse(False)
    # At once: the copy's reload may not have given the stored row its UID yet.
    mark = h.push.mark()
    r.send(subject, draft_email_id=ident)
    sent_alone(r, subject, mark)


def sent_alone(r, subject, mark):
    """Delivered once and filed in Sent alone, on the server and in the store, with "EMAIL_SENT";
    no Drafts folder keeps it, also once the server's Drafts is read again."""
    r.wait(lambda: r.delivered(subject), harness.LOADED_WAIT, "%r delivered" % subject)

    def filed():
        rows = r.rows(subject)
        return (not r.server("Drafts", subject) and len(r.server("Sent", subject)) == 1 and len(rows) == 1
                and rows[0][0] == "sent" and rows[0][1])
    r.wait(filed, harness.LOADED_WAIT, "the message filed in Sent alone, on the server and in the store")
    # Drafts is read again, as the web application's listing asks: nothing comes back there.
    r.list_drafts()
    check(len(r.delivered(subject)) == 1, "delivered once", str(r.delivered(subject)))
    check(r.pushes("EMAIL_SENT", r.identifier(subject), mark), "EMAIL_SENT for the message")
    check(not r.server("Drafts", subject), "nothing in the server's Drafts")
    check(len(r.server("Sent", subject)) == 1, "one copy in the server's Sent")
    rows = r.rows(subject)
    check(len(rows) == 1 and rows[0][0] == "sent", "stored once, in Sent", str(rows))
    page = r.list_drafts()
    check(not [c for c in page.get("conversations", []) if c.get("subject") == subject], "not listed among the drafts",
          str(page)[:1500])


PLAN = bytes(range(256)) * 9


def step_save_then_send(r):
    """A form saved as a draft and sent at once, the send not naming the draft: the recipient gets
    the file, the message is filed in Sent, and the draft stays, whole, in the store and in the
    server's Drafts, and listed among the drafts."""
    from shared_attachment_test import lists_file
    h = r.h
    subject = "Saved then sent at once"
    att = upload(r, "plan.bin", PLAN)
    mark = h.push.mark()
    r.send(subject, is_draft="1", attachments=att)
    draft = r.identifier(subject)
    r.send(subject, attachments=att)
    r.wait(lambda: r.delivered(subject), harness.LOADED_WAIT, "%r delivered" % subject)

    def filed():
        rows = r.rows(subject)
        return (len(r.server("Drafts", subject)) == 1 and len(r.server("Sent", subject)) == 1
                and sorted(row[0] for row in rows) == ["drafts", "sent"] and all(row[1] for row in rows))
    r.wait(filed, harness.LOADED_WAIT, "the draft filed in Drafts and the message in Sent, on the server and in the store")
    # Drafts is read again, as the web application's listing asks: the draft stays listed.
    r.list_drafts()
    check(len(r.delivered(subject)) == 1, "delivered once", str(r.delivered(subject)))
    delivered = [raw for _, raw in h.smtp.delivered()
                 if harness.decode_header_text(email.message_from_bytes(raw).get("Subject", "")) == subject][0]
    files = [p for p in email.message_from_bytes(delivered).walk()
             if not p.is_multipart() and p.get_filename() and harness.decode_header_text(p.get_filename()) == "plan.bin"]
    check(len(files) == 1 and files[0].get_payload(decode=True) == PLAN, "the recipient got the file, whole",
          delivered[:3000].decode(errors="replace"))
    check(r.h.program.query("SELECT 1 FROM email WHERE identifier = ?", (draft,)), "the draft still stored")
    check(len(r.server("Drafts", subject)) == 1, "the draft still in the server's Drafts")
    lists_file(r.app, draft, "plan.bin", PLAN, "the draft saved before the send")
    check(not [e for e in h.push.events[mark:] if e.get("type") == "EMAIL_REMOVE" and e.get("data") == draft],
          "no EMAIL_REMOVE for the draft", str(h.push.events[mark:])[:1500])
    page = r.list_drafts()
    check([c for c in page.get("conversations", []) if c.get("subject") == subject], "listed among the drafts",
          str(page)[:1500])

    never = "Naming an attachment that never was"
    a = r.app.post("/api/emails/send", {"to": B, "email_account_id": str(r.accounts[A]), "subject": never,
                                        "content": "<p>%s</p>" % never, "attachments": "987654"})
    check(a.status == 401 and a.json().get("error") == "attachment"
          and "987654" in a.json().get("error_description", ""), "the send refused with a clear error", a.describe())
    check(not r.rows(never) and not r.delivered(never), "nothing stored or delivered", str(r.rows(never)))


# Long enough for several passes of the job queue while the IMAP server is away.
DRAFT_IMAP_AWAY = 12


def step_draft_without_smtp(r):
    h = r.h
    subject = "Draft saved as SMTP went away"
    mark = h.push.mark()
    # The save's own login check is the last SMTP connection that gets through.
    r.smtp_gate.pass_then_shut(1)
    h.dovecot.stop()
    try:
        r.send(subject, is_draft="1")
        ident = r.identifier(subject)
        time.sleep(DRAFT_IMAP_AWAY)
        h.dovecot.serve()
        r.wait(lambda: r.server("Drafts", subject), harness.BACK_WAIT, "the draft in the server's Drafts")
        r.wait(lambda: r.pushes("DRAFT_SAVED", ident, mark), harness.LOADED_WAIT, "DRAFT_SAVED for the draft")
    finally:
        if not h.dovecot.proc:
            h.dovecot.serve()
        r.smtp_gate.open()
    check(not r.pushes("EMAIL_SEND_FAILED", ident, mark), "no EMAIL_SEND_FAILED for a draft",
          str(h.push.events[mark:])[:1500])
    check(len(r.server("Drafts", subject)) == 1, "one copy in the server's Drafts")
    rows = r.rows(subject)
    check(len(rows) == 1 and rows[0][0] == "drafts" and rows[0][2] is None, "stored once, filed in Drafts", str(rows))
    check(not r.delivered(subject), "nothing delivered")


# How long after the IMAP server is back its copy into Sent may take: the copy's pause has grown
# while the server was away (a deadline, not a measure; the server's return usually ends it).
FILED_LIMIT = harness.BACK_WAIT


def outage(r, subject, seconds, removed_meanwhile=None):
    """A send accepted just before the IMAP server is stopped for `seconds`; SMTP takes it. With
    `removed_meanwhile`, a second message sent and deleted by the user while the server is away."""
    h = r.h
    mark = h.push.mark()
    r.send(subject)
    ident = r.identifier(subject)
    h.dovecot.stop()
    stopped = time.monotonic()
    r.wait(lambda: r.delivered(subject) and r.pushes("EMAIL_SENT", ident, mark), harness.LOADED_WAIT,
           "%r delivered while the IMAP server is down" % subject)
    if removed_meanwhile:
        r.send(removed_meanwhile)
        gone_ident = r.identifier(removed_meanwhile)
        r.wait(lambda: r.delivered(removed_meanwhile), harness.LOADED_WAIT, "%r delivered" % removed_meanwhile)
        a = r.app.delete("/api/emails/%s?email_account_id=%s" % (gone_ident, r.accounts[A]))
        check(a.status == 200, "delete %r answered" % removed_meanwhile, a.describe())
        r.wait(lambda: not r.rows(removed_meanwhile), harness.LOADED_WAIT, "the message on no server yet gone from the store")
    rows = r.rows(subject)
    check(len(rows) == 1 and rows[0][2] == "upload", "stored once, waiting for its copy", str(rows))
    # The outage's length is the scenario, not a wait for something to happen.
    time.sleep(max(0.0, seconds - (time.monotonic() - stopped)))
    h.dovecot.serve()
    back = time.monotonic()

    def filed():
        rows = r.rows(subject)
        return (len(r.server("Sent", subject)) == 1 and len(rows) == 1 and rows[0][0] == "sent" and rows[0][1]
                and rows[0][2] is None)
    r.wait(filed, FILED_LIMIT, "%r filed in Sent, on the server and in the store" % subject)
    print("  filed %.1f s after the IMAP server came back" % (time.monotonic() - back), flush=True)
    check(len(r.delivered(subject)) == 1, "delivered once", str(r.delivered(subject)))
    check(not r.server("Drafts", subject), "nothing in the server's Drafts")
    check(len(r.server("Sent", subject)) == 1, "one copy in the server's Sent")
    if removed_meanwhile:
        check(not r.server("Sent", removed_meanwhile) and not r.server("Drafts", removed_meanwhile),
              "the deleted message has no copy on the server")
        check(not r.rows(removed_meanwhile), "the deleted message did not come back", str(r.rows(removed_meanwhile)))
        check(len(r.delivered(removed_meanwhile)) == 1, "the deleted message was delivered once")

    # The user deletes the filed message: it leaves Sent, on the server and in the store.
    a = r.app.delete("/api/emails/%s?email_account_id=%s" % (r.identifier(subject), r.accounts[A]))
    check(a.status == 200, "delete %r answered" % subject, a.describe())
    r.wait(lambda: not r.server("Sent", subject) and not [row for row in r.rows(subject) if row[0] == "sent"], harness.LOADED_WAIT,
           "%r gone from Sent" % subject)


def step_short_outage(r):
    outage(r, "Delivered during a short IMAP outage", 25)


def step_long_outage(r):
    outage(r, "Delivered during a long IMAP outage", 120, removed_meanwhile="Deleted during the IMAP outage")


# The IMAP server's per-message limit: the messages of the other steps are far below it.
MAX_MAIL_SIZE = 200000


def step_refused_copy(r):
    h = r.h
    subject = "Larger than the server stores"
    mark = h.push.mark()
    content = "".join("<p>line %d of the minutes</p>" % i for i in range(10000))
    check(len(content) > MAX_MAIL_SIZE, "the message is over the server's limit")
    r.send(subject, content=content, to="archive@elsewhere.test")
    ident = r.identifier(subject)
    told = r.wait(lambda: r.pushes("SENT_COPY_REFUSED", ident, mark), harness.LOADED_WAIT,
                  "the user told that Sent refused the copy")
    check(told[0]["data"].get("reason", "").startswith("[LIMIT]"), "the server's answer given", str(told))
    check(r.pushes("EMAIL_SENT", ident, mark), "EMAIL_SENT for the delivered message")
    check(len(r.delivered(subject)) == 1, "delivered once", str(r.delivered(subject)))
    tries = h.program.query("SELECT r.times FROM sent_copy_refusal r JOIN email e ON e.id = r.email_id "
                            "WHERE e.identifier = ?", (ident,))
    check(tries == [(1,)], "the copy ended after one refused try", str(tries))
    check(not r.jobs_waiting(ident), "no copy job waits", str(r.jobs_waiting(ident)))
    check(not r.server("Sent", subject) and not r.server("Drafts", subject), "no copy on the server")
    rows = r.rows(subject)
    check(len(rows) == 1 and rows[0][0] == "sent" and not rows[0][1], "listed in Sent without a UID", str(rows))

    # The web application lists Sent, which reads the server's Sent again: the message stays.
    line = "folder: [Sent]"
    seen = r.log().count(line)
    page = r.app.expect(r.app.get("/api/folders/%s/conversations?email_account_id=%s&page=1&limit=50"
                                  % (r.folder("sent")[1], r.accounts[A])))
    check([c for c in page.get("conversations", []) if c.get("subject") == subject], "listed in Sent",
          str(page)[:1500])
    r.wait(lambda: r.log().count(line) > seen, harness.LOADED_WAIT, "the Sent folder read again")
    settle_fetches(r)
    check(r.rows(subject) == rows, "still listed in Sent once", str(r.rows(subject)))
    check(len(r.delivered(subject)) == 1, "not delivered again")

    a = r.app.delete("/api/emails/%s?email_account_id=%s" % (ident, r.accounts[A]))
    check(a.status == 200, "delete %r answered" % subject, a.describe())
    r.wait(lambda: not r.rows(subject), harness.LOADED_WAIT, "the message gone from the store")


A_SERVICE_ID, B_SERVICE_ID = 7, 4208
B_PASSPHRASE = "Bert's own passphrase"
B_LETTER_ID = "<bert-letter-%d@else.test>" % os.getpid()


def log_in_as(r, service_id, address, first_name):
    """Whoever is logged in logs out; the fake service's login is that user's from now on; he logs in."""
    r.app.expect(r.app.delete("/api/account/logout"), 204)
    r.h.peers.call("switch_user", id=service_id, email=address, first_name=first_name)
    r.app.expect(r.app.login(address, r.h.peers.info["user_password"]))


def b_rows(r):
    """Everything stored for B as a user of this device."""
    q = r.h.program.query
    return {
        "user": q("SELECT id, kez_user_status, active_public_key_id, active_private_key_id FROM kez_user "
                  "WHERE kez_id = ?", (B_SERVICE_ID,)),
        "settings": q("SELECT id FROM account_settings WHERE kez_account_id = ?", (B_SERVICE_ID,)),
        "keys": q("SELECT id, key_type, fingerprint FROM pgp_key WHERE pgp_key_kez_user_id = ? ORDER BY id",
                  (B_SERVICE_ID,)),
        "accounts": q("SELECT a.id, a.email_account_email, s.id FROM email_account a LEFT JOIN email_settings s "
                      "ON s.email_account_id = a.id WHERE a.email_account_kez_user_id = ? ORDER BY a.id",
                      (B_SERVICE_ID,)),
        "mail": q("SELECT id, message_id FROM email WHERE kez_user_id = ? ORDER BY id", (B_SERVICE_ID,)),
    }


def b_letter(r):
    """B's letter opened as the web application opens it: its body text."""
    rows = r.h.program.query("SELECT identifier FROM email WHERE message_id = ? AND kez_user_id = ?",
                             (B_LETTER_ID.strip("<>"), B_SERVICE_ID))
    check(rows, "B's letter is stored", str(b_rows(r)["mail"]))
    a = r.app.get("/api/emails/%s" % rows[0][0])
    j = r.app.expect(a)
    check("Only for Bert." in ((j or {}).get("email") or {}).get("detailed_content", ""), "B's letter opens",
          a.describe())


def a_shows_b(r):
    """Whether A's friends or requests list B."""
    return any(B in json_text(r.app.expect(r.app.get("/api/contacts/" + kind))) for kind in ("friends", "requested"))


def a_imports(r, shows):
    """A's contact import, asked for as the web application asks; done once A's lists show B or not."""
    r.app.expect(r.app.get("/api/contacts/sync"), 204)
    r.wait(lambda: a_shows_b(r) == shows, harness.LOADED_WAIT, "A's lists %s B after the import" % ("showing" if shows else "without"))


def b_local_id(r):
    return r.h.program.query("SELECT id FROM kez_user WHERE kez_id = ?", (B_SERVICE_ID,))[0][0]


def b_as(r, status):
    r.h.peers.call("add_contact", id=B_SERVICE_ID, email=B, first_name="Bert", status=status)


def end_by_delete(r):
    a = r.app.delete("/api/contacts/%s" % b_local_id(r))
    r.app.expect(a, 201)


def end_by_decline(r):
    r.app.expect(r.app.put("/api/invitations/decline", {"id": str(b_local_id(r))}), 201)


def end_by_pruning(r):
    r.h.peers.call("set_contact_list", list="friends", contacts=[])
    a_imports(r, False)


# (case, B's status at A's service before it, what A does, whether A's lists show B after it)
CONTACT_CASES = [
    ("A's import alone", "friend", lambda r: None, True),
    ("A deletes B", None, end_by_delete, False),
    ("A declines B", "requested", end_by_decline, False),
    ("B pruned from A's list", "friend", end_by_pruning, False),
]


def step_contacts(r):
    h = r.h
    letter = MIMEText("Only for Bert.\n", "plain", "utf-8")
    h.dovecot.save(B, as_message(letter, mime_head("carl@else.test", B, "For Bert", datetime.datetime.now(
        datetime.timezone.utc), B_LETTER_ID)))
    log_in_as(r, B_SERVICE_ID, B, "Bert")
    r.set_up(B)
    mark = h.push.mark()
    r.app.expect(r.app.post("/api/keys/generate", {"passphrase": B_PASSPHRASE}), 201)
    r.wait(lambda: h.push.wait_for(lambda e: e.get("type") == "PGPKEY_GENERATING"
                                   and (e.get("data") or {}).get("step") == "completed", 0, mark), harness.LOADED_WAIT,
           "B's key generated")
    key_id = r.app.expect(r.app.get("/api/keys/public_key"))["key"]["key_id"]
    r.wait(lambda: h.program.query("SELECT id FROM email WHERE message_id = ? AND is_downloaded = 1",
                                   (B_LETTER_ID.strip("<>"),)), harness.LOADED_WAIT, "B's letter downloaded")
    b_letter(r)
    settle_fetches(r)

    log_in_as(r, A_SERVICE_ID, h.peers.info["user_email"], "Ada")
    settle_fetches(r)
    before = b_rows(r)
    check(before["user"] and before["settings"] and any(k[1] == "private" for k in before["keys"])
          and before["accounts"] and before["accounts"][0][2] and before["mail"],
          "B's row, settings, private key, account with its settings and mail stored", str(before))
    for case, status, act, shown in CONTACT_CASES:
        if status:
            b_as(r, status)
            a_imports(r, True)
        act(r)
        check(a_shows_b(r) == shown, "%s: A's lists %s B" % (case, "show" if shown else "no longer show"),
              r.app.history[-1].describe())
        check(b_rows(r) == before, "%s: B's rows as he left them" % case, "before %s\nafter %s" % (before, b_rows(r)))

    log_in_as(r, B_SERVICE_ID, B, "Bert")
    check(r.app.expect(r.app.get("/api/keys/public_key"))["key"]["key_id"] == key_id, "B's key is his active one",
          r.app.history[-1].describe())
    exported = r.app.post("/api/keys/export_private_key")
    check(exported.status == 200 and b"PRIVATE KEY BLOCK" in exported.body, "B's private key exports",
          exported.describe(200))
    listed = json_text(r.app.expect(r.app.get("/api/email_addresses")))
    check(B in listed, "B's mail account is listed", r.app.history[-1].describe())
    b_letter(r)
    log_in_as(r, A_SERVICE_ID, h.peers.info["user_email"], "Ada")


RENAMED_DRAFTS = "Brouillons"


def record_files(r, subject):
    """The files of the stored record with this subject: its attachments and its body (its stored
    send request goes once the record is filed)."""
    rows = r.h.program.query(
        "SELECT a.attachment_path FROM email_attachment a JOIN email e ON e.id = a.email_id WHERE e.subject = ? "
        "UNION ALL SELECT d.html_message_file_name FROM kez_email_data d JOIN email e ON e.message_id = d.message_id "
        "AND e.email_account_id = d.email_account_id WHERE e.subject = ?", (subject, subject))
    return sorted(row[0] for row in rows if row[0])


def step_drafts_renamed(r):
    """Unsent mail survives its folder. A send waits (the SMTP server refuses it) and a draft is not
    filed yet (the IMAP server is down) when the server's Drafts is renamed and listed as the drafts
    mailbox under its new name. After the folder sync both records are listed in the renamed
    folder with their files, the send ends as it would have without the rename (delivered once, or
    failed and sent again by hand) and the draft is filed in the renamed mailbox.

    Kept last: the program's drafts folder is the renamed one from here on."""
    h = r.h
    acc = str(r.accounts[A])
    waiting, saved = "Waiting while Drafts is renamed", "Saved while Drafts is renamed"
    mark = h.push.mark()
    h.smtp.refuse(True)
    h.dovecot.stop()
    for subject, extra in ((saved, {"is_draft": "1"}), (waiting, {})):
        r.send(subject, attachments=upload(r, "%s.bin" % subject.split()[0].lower(), NOTES), **extra)
    ident = r.identifier(waiting)
    files = {subject: record_files(r, subject) for subject in (waiting, saved)}
    for subject, paths in files.items():
        check(len(paths) >= 2 and all(os.path.exists(p) for p in paths), "the files of %r stored" % subject,
              str(paths))

    h.dovecot.rename_drafts(RENAMED_DRAFTS)
    h.dovecot.serve()
    mailboxes = h.dovecot.mailboxes(A)
    check(RENAMED_DRAFTS in mailboxes and "Drafts" not in mailboxes, "the server's Drafts renamed", str(mailboxes))
    r.app.expect(r.app.get("/api/folders/sync?email_account_id=%s" % acc), 204)
    r.wait(lambda: "deleting folder Drafts" in r.log(), harness.LOADED_WAIT, "the folder sync dropping the folder Drafts")
    settle_fetches(r)

    renamed = h.program.query("SELECT identifier FROM folder WHERE folder_email_account_id = ? AND full_name = ? "
                              "AND folder_type = 'drafts'", (r.accounts[A], RENAMED_DRAFTS))
    check(renamed, "the renamed mailbox stored as the drafts folder")
    for subject in (waiting, saved):
        rows = r.rows(subject)
        check(len(rows) == 1 and rows[0][0] == "drafts", "%r stored once, in the drafts folder" % subject, str(rows))
        check(record_files(r, subject) == files[subject] and all(os.path.exists(p) for p in files[subject]),
              "%r keeps its files" % subject, str(record_files(r, subject)))
    page = r.app.expect(r.app.get("/api/folders/%s/conversations?email_account_id=%s&page=1&limit=50"
                                  % (renamed[0][0], acc)))
    listed = [c.get("subject") for c in page.get("conversations", [])]
    check(waiting in listed and saved in listed, "both listed in the renamed drafts folder", str(page)[:1500])

    # The send goes on: delivered once SMTP takes mail while it has attempts left, else failed
    # for good, its copy made in the renamed mailbox, and still there to be sent again.
    h.smtp.refuse(False)
    r.wait(lambda: r.delivered(waiting) or len(r.pushes("EMAIL_SEND_FAILED", ident, mark)) >= 3, ATTEMPTS_LIMIT,
           "the waiting send delivered or failed for good")
    if r.delivered(waiting):
        raw = [raw for _, raw in h.smtp.delivered()
               if harness.decode_header_text(email.message_from_bytes(raw).get("Subject", "")) == waiting]
        check(file_parts(raw[0]) == [("waiting.bin", NOTES)], "delivered with its file",
              str([(name, len(data or b"")) for name, data in file_parts(raw[0])]))
    else:
        rows = r.rows(waiting)
        check(len(rows) == 1 and rows[0][0] == "drafts" and rows[0][2] == "upload",
              "the failed send kept in the drafts folder, still to be sent", str(rows))
        copy = r.wait(lambda: server_raw(r, RENAMED_DRAFTS, waiting), FILED_LIMIT,
                      "the failed send's copy in %s" % RENAMED_DRAFTS)
        check(file_parts(copy) == [("waiting.bin", NOTES)], "the failed send's copy holds its file")
        r.send(waiting, draft_email_id=ident)
        r.wait(lambda: r.delivered(waiting), harness.LOADED_WAIT, "the failed send sent again delivered")

    def filed():
        rows = r.rows(waiting)
        return (len(r.server("Sent", waiting)) == 1 and not r.server(RENAMED_DRAFTS, waiting) and len(rows) == 1
                and rows[0][0] == "sent" and rows[0][1])
    r.wait(filed, FILED_LIMIT, "the send filed in Sent alone, on the server and in the store")
    check(len(r.delivered(waiting)) == 1, "delivered once", str(r.delivered(waiting)))

    # The draft is filed in the renamed mailbox, with its file, and takes the UID of its copy there.
    copy = r.wait(lambda: server_raw(r, RENAMED_DRAFTS, saved), FILED_LIMIT, "the draft filed in %s" % RENAMED_DRAFTS)
    check(file_parts(copy) == [("saved.bin", NOTES)], "the filed draft holds its file")
    r.wait(lambda: all(row[1] for row in r.rows(saved)), harness.LOADED_WAIT, "the stored draft matched with its copy")
    rows = r.rows(saved)
    check(len(rows) == 1 and rows[0][0] == "drafts", "the draft stored once, in the drafts folder", str(rows))
    check(len(r.server(RENAMED_DRAFTS, saved)) == 1, "one copy of the draft on the server")
    check(not r.delivered(saved), "the draft not delivered")


def file_parts(raw):
    """(file name, bytes) of every part of the message that carries a file name."""
    return [(harness.decode_header_text(p.get_filename()), p.get_payload(decode=True))
            for p in email.message_from_bytes(raw).walk() if p.get_filename()]


def server_raw(r, mailbox, subject):
    """The text of the one message of the mailbox with this subject, None unless there is one."""
    found = [raw for raw in r.h.dovecot.raw_messages(A, mailbox)
             if harness.decode_header_text(email.message_from_bytes(raw).get("Subject", "")) == subject]
    return found[0] if len(found) == 1 else None


STEPS = [("login", step_login), ("restart", step_restart), ("logout", step_logout),
         ("logout with IMAP down", step_logout_imap_down), ("resend", step_resend),
         ("save_then_send", step_save_then_send), ("draft_without_smtp", step_draft_without_smtp),
         ("short_outage", step_short_outage), ("long_outage", step_long_outage),
         ("refused_copy", step_refused_copy), ("contacts", step_contacts),
         ("drafts renamed", step_drafts_renamed), ("half_pair", step_half_pair)]

# The steps, after the log-in, in parts that each run on servers and a program of their own
# (--part): they wait out outages and retries, and side by side they take a third of the time.
# Each step leaves what it made under its own subjects, and no step reads what another left;
# "drafts renamed" stays behind every step of its part that looks in Drafts.
PARTS = {
    "restarts": ["restart", "logout", "logout with IMAP down"],
    "outages": ["short_outage", "long_outage"],
    "others": ["resend", "save_then_send", "draft_without_smtp", "refused_copy", "contacts", "drafts renamed",
               "half_pair"],
}


def stop_gate(r):
    if r.smtp_gate:
        r.smtp_gate.stop()


if __name__ == "__main__":
    sys.exit(harness.run_steps(STEPS, Sending, after=stop_gate, max_mail_size=MAX_MAIL_SIZE, parts=PARTS))
