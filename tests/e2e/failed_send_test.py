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
- short_outage, long_outage: a send is accepted and the IMAP server is stopped at once, for 25 s
  and for 2 minutes, while the SMTP server takes the message. Once the IMAP server is back, with
  no request and no restart, the server's Sent holds the message once, the store lists it in Sent
  only, and it can be deleted; it was delivered once. During the long outage a second message,
  delivered too, is deleted while it is on no server yet: it goes, and does not come back;
- refused_copy: the IMAP server stores no message over 200,000 bytes, and a larger one is sent.
  It is delivered once; the copy into Sent ends after one refused try (the user is told, no copy
  job waits any more), the message is listed in Sent on this computer alone, also after the Sent
  folder is read again, and it can be deleted at once.

    /usr/bin/python3 tests/e2e/failed_send_test.py --build BUILD_DIR [--keep]

Exits 0 when every step passed; on a failure prints the step, what showed it and the tail of the
program's log, and exits 1.
"""
import email
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from e2e_test import A, B, check, settle_fetches  # noqa: E402
from reconnect_test import Run  # noqa: E402

IMAP_BACK_AFTER = 15  # seconds after the restart
# Three attempts, five seconds apart, and the copy jobs after them: a deadline, not a measure.
ATTEMPTS_LIMIT = 120
# How long after the restart the program is watched for a delivery nobody asked for: longer than
# the start-up sweep and several passes of the job queue.
WATCH_AFTER_RESTART = 40
# The same after a login (its sweep runs with the login).
WATCH_AFTER_LOGIN = 25
IMAP_BACK_AFTER_LOGIN = 5


class Sending(Run):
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
        self.wait(lambda: self.log().count(line) > seen, 60, "the Drafts folder read again")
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
    r.app.expect(r.app.login(info["user_email"], info["user_password"]))
    r.set_up(A)
    # A send is stored in Drafts: the folders are known first.
    r.wait(lambda: r.h.program.query("SELECT id FROM folder WHERE folder_email_account_id = ? AND folder_type = "
                                     "'drafts'", (r.accounts[A],)), 60, "the account's Drafts folder")
    settle_fetches(r)


def step_restart(r):
    h = r.h
    subject = "Refused then restarted"
    ident, failed_three_times = r.send_refused(subject)
    h.dovecot.stop()
    failed_three_times()

    h.program.stop()
    h.smtp.refuse(False)
    h.program.start()
    h.connect_push()
    restarted = time.monotonic()
    # A request with the new channel's cookie gives its session the login the pushes need.
    r.app.expect(r.app.get("/api/account"))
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
    r.wait(lambda: r.server("Drafts", subject), 60, "the copy of the failed send in the server's Drafts")
    h.smtp.refuse(False)
    # At once: the copy's reload may not have given the stored row its UID yet.
    mark = h.push.mark()
    r.send(subject, draft_email_id=ident)
    r.wait(lambda: r.delivered(subject), 60, "the message sent again delivered")

    def filed():
        rows = r.rows(subject)
        return (not r.server("Drafts", subject) and len(r.server("Sent", subject)) == 1 and len(rows) == 1
                and rows[0][0] == "sent" and rows[0][1])
    r.wait(filed, 90, "the message filed in Sent alone, on the server and in the store")
    # Drafts is read again, as the web application's listing asks: nothing comes back there.
    r.list_drafts()
    check(len(r.delivered(subject)) == 1, "delivered once", str(r.delivered(subject)))
    check(r.pushes("EMAIL_SENT", r.identifier(subject), mark), "EMAIL_SENT for the message sent again")
    check(not r.server("Drafts", subject), "nothing in the server's Drafts")
    check(len(r.server("Sent", subject)) == 1, "one copy in the server's Sent")
    rows = r.rows(subject)
    check(len(rows) == 1 and rows[0][0] == "sent", "stored once, in Sent", str(rows))
    page = r.list_drafts()
    check(not [c for c in page.get("conversations", []) if c.get("subject") == subject], "not listed among the drafts",
          str(page)[:1500])


# How long after the IMAP server is back its copy into Sent may take: the copy's pause has grown
# while the server was away (a deadline, not a measure; the server's return usually ends it).
FILED_LIMIT = 240


def outage(r, subject, seconds, removed_meanwhile=None):
    """A send accepted just before the IMAP server is stopped for `seconds`; SMTP takes it. With
    `removed_meanwhile`, a second message sent and deleted by the user while the server is away."""
    h = r.h
    mark = h.push.mark()
    r.send(subject)
    ident = r.identifier(subject)
    h.dovecot.stop()
    stopped = time.monotonic()
    r.wait(lambda: r.delivered(subject) and r.pushes("EMAIL_SENT", ident, mark), 60,
           "%r delivered while the IMAP server is down" % subject)
    if removed_meanwhile:
        r.send(removed_meanwhile)
        gone_ident = r.identifier(removed_meanwhile)
        r.wait(lambda: r.delivered(removed_meanwhile), 60, "%r delivered" % removed_meanwhile)
        a = r.app.delete("/api/emails/%s?email_account_id=%s" % (gone_ident, r.accounts[A]))
        check(a.status == 200, "delete %r answered" % removed_meanwhile, a.describe())
        r.wait(lambda: not r.rows(removed_meanwhile), 30, "the message on no server yet gone from the store")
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
    r.wait(lambda: not r.server("Sent", subject) and not [row for row in r.rows(subject) if row[0] == "sent"], 60,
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
    told = r.wait(lambda: r.pushes("SENT_COPY_REFUSED", ident, mark), 120, "the user told that Sent refused the copy")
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
    r.wait(lambda: r.log().count(line) > seen, 60, "the Sent folder read again")
    settle_fetches(r)
    check(r.rows(subject) == rows, "still listed in Sent once", str(r.rows(subject)))
    check(len(r.delivered(subject)) == 1, "not delivered again")

    a = r.app.delete("/api/emails/%s?email_account_id=%s" % (ident, r.accounts[A]))
    check(a.status == 200, "delete %r answered" % subject, a.describe())
    r.wait(lambda: not r.rows(subject), 30, "the message gone from the store")


STEPS = [("login", step_login), ("restart", step_restart), ("logout", step_logout),
         ("logout with IMAP down", step_logout_imap_down), ("resend", step_resend),
         ("short_outage", step_short_outage), ("long_outage", step_long_outage),
         ("refused_copy", step_refused_copy)]


if __name__ == "__main__":
    sys.exit(harness.run_steps(STEPS, Sending, max_mail_size=MAX_MAIL_SIZE))
