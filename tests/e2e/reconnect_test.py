#!/usr/bin/python3
"""The program against a mail server that goes away and comes back, with the periodic mail check
off so that new mail can come only through IDLE. From the catch-up step on the program reaches the
server through a TCP gate that is open (passes everything) except where that step shuts it.

- idle: the server is stopped (SIGTERM, then SIGKILL of its process group) and started again on
  the same configuration, twice; a message delivered while it was down and one saved right after
  it is back are both stored and pushed soon after the watcher is back, without a request, and the
  store then holds what the server holds, nothing twice;
- download: the server dies while the first download of a large inbox (2,000 messages) is
  storing bodies; once it is back the download completes by itself;
- catchup: the watcher's connection is cut while a message arrives; its next session gets through
  but the catch-up before its IDLE fails (its connection refused by a gate in front of the
  server); the message, which raises no notice, is stored and pushed all the same once the
  server can be reached again.

Nothing here is asked for by a request while the mail is awaited: those waits run in a block in
which any request of the test fails it (the store and the push channel are read directly).

    /usr/bin/python3 tests/e2e/reconnect_test.py --build BUILD_DIR [--keep]

Exits 0 when every step passed; on a failure prints the step, what showed it and the tail of the
program's log, and exits 1.
"""
import datetime
import os
import sys
import time
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from e2e_test import A, B, as_message, check, json_text, mime_head, settle_fetches  # noqa: E402
from harness import Failure, mail_password  # noqa: E402

C = harness.address("c")
DOWN_FOR = 8  # seconds the server stays down
# The watcher's reconnect follows a growing backoff (capped at 2 minutes, plus up to half of it).
RECONNECT_LIMIT = harness.BACK_WAIT
# After the watcher is back: a deadline for waiting, not a measure of speed.
AFTER_RECONNECT = harness.LOADED_WAIT
LARGE_INBOX = 2000
LARGE_NEWEST = 200  # the newest messages carry big attachments, so their bodies take a while
LARGE_SIZE = 250 * 1024
# The newest messages that every first download stores with their bodies (one list page).
PAGE = 50


class Run:
    def __init__(self, h):
        self.h = h
        self.app = h.app
        self.accounts = {}  # address -> account id
        self.gate = None  # the gate in front of the IMAP server, once the catch-up step made it

    def wait(self, fn, limit, what):
        got = harness.wait_until(fn, limit, 0.25)
        if not got:
            raise Failure("timed out waiting for " + what)
        return got

    def log(self):
        return self.h.program.log()

    def inbox_id(self, address):
        rows = self.h.program.query("SELECT id FROM folder WHERE folder_email_account_id = ? AND full_name = 'INBOX'",
                                    (self.accounts[address],))
        return rows[0][0] if rows else None

    def stored(self, address):
        """(uid, message id, downloaded) of every stored copy in the account's INBOX."""
        folder = self.inbox_id(address)
        if folder is None:
            return []
        return self.h.program.query(
            "SELECT CAST(unique_identifier AS INTEGER), message_id, is_downloaded FROM email "
            "WHERE email_account_id = ? AND folder_id = ?", (self.accounts[address], folder))

    def last_uid(self, address):
        rows = self.h.program.query("SELECT last_uid FROM folder WHERE id = ?", (self.inbox_id(address),))
        return rows[0][0] if rows else 0

    def idling_line(self, address):
        return "StartImapIdleFolder.Execute[%s_INBOX] Start idling..." % self.accounts[address]

    def set_up(self, address):
        """The mail account by address and password, as the web application sets it up."""
        mark = self.h.push.mark()
        a = self.app.post("/api/email_addresses", {"email": address, "password": mail_password(address.split("@")[0])})
        self.app.expect(a, 201)

        def completed():
            return self.h.push.wait_for(lambda e: e.get("type") == "EMAIL_SETUP_MANUAL"
                                        and (e.get("data") or {}).get("step") == "completed", 0, mark)
        done = self.wait(completed, harness.LOADED_WAIT, "the set-up of %s" % address)
        check(done["data"].get("success") is True, "set-up of %s completed" % address, str(done))
        listed = self.app.expect(self.app.get("/api/email_addresses"))
        items = listed if isinstance(listed, list) else listed.get("email_addresses", listed.get("data", []))
        mine = [x for x in items if isinstance(x, dict) and address in (x.get("email"), x.get("email_account_email"))]
        check(mine, "the account %s is listed" % address, self.app.history[-1].describe())
        self.accounts[address] = mine[0].get("id")


def message(subject, message_id, body="Plain words.\n"):
    return as_message(MIMEText(body, "plain", "utf-8"),
                      mime_head("carl@else.test", A, subject, datetime.datetime.now(datetime.timezone.utc), message_id))


def large_message(n):
    m = MIMEMultipart()
    m.attach(MIMEText("Large message %d." % n, "plain", "utf-8"))
    att = MIMEApplication(os.urandom(LARGE_SIZE), "octet-stream")
    att["Content-Disposition"] = 'attachment; filename="data-%d.bin"' % n
    m.attach(att)
    return as_message(m, mime_head("dora@else.test", B, "Large %d" % n, datetime.datetime.now(datetime.timezone.utc),
                                   "<large-%d@else.test>" % n))


def server_ids(r, user):
    return sorted(m.get("hdr.message-id", "").strip("<>") for m in r.h.dovecot.messages(user, "INBOX"))


def step_login(r):
    info = r.h.peers.info
    r.app.expect(r.app.login(info["user_email"], info["user_password"]))
    # From here new mail can come only through IDLE.
    off = r.app.put("/api/account/settings", {"name": "check_for_new_email_interval", "value": "0"})
    check(off.status in (200, 204), "the periodic mail check turned off", off.describe())


def step_idle(r):
    """Two cycles of the server going away and coming back under an idling watcher."""
    for n in range(3):
        r.h.dovecot.save(A, message("Before %d" % n, "<before-%d@else.test>" % n))
    r.set_up(A)
    r.wait(lambda: len(r.stored(A)) == 3, harness.LOADED_WAIT, "the first page of A's INBOX stored")
    line = r.idling_line(A)
    r.wait(lambda: line in r.log(), harness.LOADED_WAIT, "A's INBOX watcher idling")
    settle_fetches(r)
    for cycle in (1, 2):
        idling = r.log().count(line)
        mark = r.h.push.mark()
        with r.app.no_requests("the watcher brings the mail of cycle %d" % cycle):
            r.h.dovecot.stop()
            down = ("Delivered while down %d" % cycle, "down-%d@else.test" % cycle)
            after = ("Saved when back %d" % cycle, "back-%d@else.test" % cycle)
            r.h.dovecot.deliver(A, message(down[0], "<%s>" % down[1]))
            time.sleep(DOWN_FOR)
            r.h.dovecot.serve()
            r.h.dovecot.save(A, message(after[0], "<%s>" % after[1]))
            r.wait(lambda: r.log().count(line) > idling, RECONNECT_LIMIT, "the watcher back after cycle %d" % cycle)

            def arrived():
                ids = {row[1] for row in r.stored(A)}
                if not (down[1] in ids and after[1] in ids):
                    return False
                return all(r.h.push.wait_for(lambda e: e.get("type") in ("CONVERSATION", "EMAIL") and s in json_text(e),
                                             0, mark) for s in (down[0], after[0]))
            got = harness.wait_until(arrived, AFTER_RECONNECT, 0.25)
            check(got, "cycle %d: the message delivered while the server was down and the one saved right after it "
                       "came back stored and pushed within %d s of the watcher's reconnect" % (cycle, AFTER_RECONNECT),
                  "stored: %s\npushes: %s" % (sorted(x[1] for x in r.stored(A)),
                                              [json_text(e)[:160] for e in r.h.push.events[mark:]]))
        rows = r.stored(A)
        check(len({x[0] for x in rows}) == len(rows) and len({x[1] for x in rows}) == len(rows),
              "cycle %d: nothing stored twice" % cycle, str(sorted(rows)))
        check(sorted(x[1] for x in rows) == server_ids(r, A), "cycle %d: the store holds what the server holds" % cycle,
              "store %s\nserver %s" % (sorted(x[1] for x in rows), server_ids(r, A)))


def step_download(r):
    """The server dies while the first download of a large inbox stores bodies; once it is back
    the download completes without a request."""
    d = r.h.dovecot
    for n in range(LARGE_INBOX - LARGE_NEWEST):
        d.deliver(B, message("Small %d" % n, "<small-%d@else.test>" % n))
    d.status(B)  # the server numbers these first
    for n in range(LARGE_NEWEST):
        d.deliver(B, large_message(n))
    status = d.status(B)
    check(status["messages"] == LARGE_INBOX, "the large inbox seeded", str(status))
    newest = sorted(int(m["uid"]) for m in d.messages(B, "INBOX", "uid"))[-PAGE:]
    r.set_up(B)
    # Bodies are being stored: the server dies now.
    lost = "connection lost; the next pass goes on"
    r.wait(lambda: any(row[2] == 1 for row in r.stored(B)), harness.LOADED_WAIT, "the first bodies of B's INBOX stored")
    seen = r.log().count(lost)
    d.stop()
    dead = time.monotonic()
    r.wait(lambda: r.log().count(lost) > seen, harness.LOADED_WAIT, "the download to see the server gone")
    check(r.last_uid(B) != status["uidnext"],
          "the first download was cut off (it ended before the server was stopped: larger messages are needed)")
    at_death = r.stored(B)
    time.sleep(max(0, DOWN_FOR - (time.monotonic() - dead)))
    d.serve()

    def complete():
        rows = r.stored(B)
        downloaded = {x[0] for x in rows if x[2] == 1}
        return r.last_uid(B) == status["uidnext"] and all(u in downloaded for u in newest)
    with r.app.no_requests("the download completes by itself"):
        got = harness.wait_until(complete, RECONNECT_LIMIT + AFTER_RECONNECT, 0.5)
    rows = r.stored(B)
    check(got, "the first download completed after the server came back (last uid %s of %s; %d rows, %d with body, "
               "%d rows when the server died)" % (r.last_uid(B), status["uidnext"], len(rows),
                                                  sum(1 for x in rows if x[2] == 1), len(at_death)))
    check(len({x[0] for x in rows}) == len(rows) and len({x[1] for x in rows}) == len(rows), "nothing stored twice")
    on_server = set(server_ids(r, B))
    check(all(x[1] in on_server for x in rows), "every stored copy is on the server")


def step_catchup(r):
    """The first catch-up of the watcher's next session fails; the mail that came while the
    watcher was away is stored and pushed all the same, without a request."""
    h = r.h
    # The mail domain's IMAP server is reached through the gate from here on (the program keeps
    # the servers an account was set up with for the domain's later accounts); open, it passes
    # everything, so the later steps see the server itself.
    gate = r.gate = harness.TcpGate(h.dovecot.tls_port)
    h.peers.serve_mail_domain(h.dovecot, h.smtp, imap_port=gate.port)
    h.dovecot.save(C, message("Early", "<early@else.test>"))
    r.set_up(C)
    r.wait(lambda: len(r.stored(C)) == 1, harness.LOADED_WAIT, "the first page of C's INBOX stored")
    line = r.idling_line(C)
    r.wait(lambda: line in r.log(), harness.LOADED_WAIT, "C's INBOX watcher idling")
    settle_fetches(r)
    prefix = "SyncEmails.Execute[%s] folder: INBOX" % C

    def failed_passes():
        return sum(1 for x in r.log().splitlines() if prefix in x and
                   ("GetImapConnection error" in x or "connection lost; the next pass goes on" in x))
    failed = failed_passes()
    mark = h.push.mark()
    away = ("Arrived while away", "away@else.test")
    with r.app.no_requests("the watcher brings the mail that came while it was away"):
        # The watcher loses its connection and cannot come back until the message is there.
        gate.shut()
        gate.cut_all()
        h.dovecot.save(C, message(away[0], "<%s>" % away[1]))
        # Its next session gets through; the connection its catch-up asks for does not.
        gate.pass_then_shut(1)
        r.wait(lambda: failed_passes() > failed, RECONNECT_LIMIT, "the catch-up of the watcher's next session to fail")
        gate.open()

        def arrived():
            if away[1] not in {row[1] for row in r.stored(C)}:
                return False
            return h.push.wait_for(lambda e: e.get("type") in ("CONVERSATION", "EMAIL") and away[0] in json_text(e),
                                   0, mark)
        got = harness.wait_until(arrived, RECONNECT_LIMIT + AFTER_RECONNECT, 0.25)
    check(got, "the message that came while the watcher was away was stored and pushed although the catch-up of "
               "its next session failed",
          "stored: %s\npushes: %s" % (sorted(x[1] for x in r.stored(C)),
                                      [json_text(e)[:160] for e in h.push.events[mark:]]))
    rows = r.stored(C)
    check(sorted(x[1] for x in rows) == server_ids(r, C), "the store holds what the server holds",
          "store %s\nserver %s" % (sorted(x[1] for x in rows), server_ids(r, C)))


STEPS = [("login", step_login), ("catchup", step_catchup), ("idle", step_idle), ("download", step_download)]


def stop_gate(r):
    if r.gate:
        r.gate.stop()


if __name__ == "__main__":
    sys.exit(harness.run_steps(STEPS, Run, names=("a", "b", "c"), after=stop_gate))
