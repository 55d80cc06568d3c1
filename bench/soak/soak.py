#!/usr/bin/python3
"""Fault soak: several web-application clients work the program (list pages, conversations,
reading, flags, moves, sends) while new mail arrives in the IMAP server and the program is
killed with SIGKILL and started again at random points. At the end it checks that

  - every message on the IMAP server is in the store exactly once (and nothing else is),
  - no message is live twice on the server (a move copies it once),
  - every stored message opens with its body,
  - every send the program accepted was delivered exactly once (and none twice),
  - no outbox record is left unfinished,
  - no request was answered with a 5xx,
  - the database passes PRAGMA integrity_check,
  - the program's RSS stayed under the bound,
  - every file below the mail folder belongs to a stored row, and every row's file exists.

  /usr/bin/python3 bench/soak/soak.py --build build --minutes 10

Uses the end-to-end harness (tests/e2e/harness.py) for the peers and the program. Not part of
`make test`. Every process it starts is stopped on exit, also on failure and on Ctrl-C. The
exit status is 0 when every invariant held.
"""
import argparse
import json
import os
import random
import signal
import statistics
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import checks  # noqa: E402
import mail_files  # noqa: E402

USER = "a"              # the mail account the program keeps
PEER = "b"              # the recipient of the sends
SEND_PREFIX = "soak-send-"
SERVICE_USER, SERVICE_PASSWORD = "ada@example.org", "correct horse"   # the fake service's user
# Below the first download's window (200 headers in conversation view), so all of it is kept, but
# above its first page of bodies: most seeded messages are listed, opened and moved before their
# bodies are downloaded.
SEEDED = {"INBOX": 120, "Work": 6}


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


class Stats:
    """Counters shared by the threads."""

    def __init__(self):
        self.lock = threading.RLock()  # requests() is also called under it
        self.by_op = {}            # op -> {status or "no answer": count}
        self.server_errors = []    # (op, path, status, body) of every 5xx
        self.accepted = set()      # send subjects answered 201
        self.unanswered = set()    # send subjects whose request got no answer
        self.refused_sends = {}    # subject -> status for other answers
        self.sends_in_flight = 0
        self.moves_in_flight = 0
        self.last_send_answered = 0.0
        self.last_send_started = 0.0
        self.appended = 0
        self.kills = []            # dicts: at, kind, down_seconds
        self.rss_max_kib = 0
        self.rss_samples = 0

    def count(self, op, key):
        with self.lock:
            d = self.by_op.setdefault(op, {})
            d[key] = d.get(key, 0) + 1

    def requests(self):
        with self.lock:
            return sum(sum(d.values()) for d in self.by_op.values())


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.stats = Stats()
        self.stop = threading.Event()      # ends the work of the threads
        self.up = threading.Event()        # the program answers
        self.restart_lock = threading.Lock()
        self.h = None
        self.account = None
        self.folders = {}                  # full name -> (numeric id, identifier)
        self.known = {}                    # message identifier -> folder full name, from answers
        self.known_lock = threading.Lock()
        self.threads = []
        self.kill_times = []

    # ---- set-up -------------------------------------------------------------------------------

    def start(self):
        self.h = harness.Harness(self.args.build, names=(USER, PEER), keep=self.args.keep)
        self.h.start()
        self.up.set()
        log("peers and program up in", self.h.root)
        a = self.h.app.login(SERVICE_USER, SERVICE_PASSWORD)
        if a.status != 200:
            raise RuntimeError("login failed: " + a.describe())
        for folder, n in SEEDED.items():
            for i in range(n):
                self.h.dovecot.save(harness.address(USER), self.message("seed %s %d" % (folder, i)), folder)
        added = self.h.app.post("/api/email_addresses", form={"email": harness.address(USER),
                                                              "password": harness.mail_password(USER)})
        if added.status != 201:
            raise RuntimeError("mail account set-up failed: " + added.describe())
        self.account = checks.account_id(self.h.program.database, harness.address(USER))
        if not harness.wait_until(lambda: self.stored_count() >= SEEDED["INBOX"], 180, 1):
            raise RuntimeError("the inbox was not stored in time (%d of %d)" % (self.stored_count(), SEEDED["INBOX"]))
        for fid, name, ident in self.h.program.query(
                "SELECT id, full_name, identifier FROM folder WHERE folder_email_account_id = ?", (self.account,)):
            self.folders[name] = (fid, ident)
        for name in ("INBOX", "Work"):
            if name not in self.folders:
                raise RuntimeError("folder %s not stored; have %s" % (name, sorted(self.folders)))
        # Other folders than the inbox are read once they are opened.
        self.open_folders()
        want = sum(SEEDED.values())
        if not harness.wait_until(lambda: self.stored_count() >= want, 180, 1):
            raise RuntimeError("the seeded mail was not stored in time (%d of %d)" % (self.stored_count(), want))
        log("account %s with %d messages in %d folders" % (self.account, self.stored_count(), len(self.folders)))

    def open_folders(self):
        """Page 1 of every folder, as when the user opens each: queues its check."""
        for name, (fid, ident) in sorted(self.folders.items()):
            self.h.app.get("/api/folders/%s?page=1&limit=20&email_account_id=%s" % (ident, self.account))

    def stored_count(self):
        return self.h.program.query("SELECT COUNT(*) FROM email WHERE email_account_id = ?", (self.account,))[0][0]

    _serial = 0
    _serial_lock = threading.Lock()

    def message(self, subject):
        with Soak._serial_lock:
            Soak._serial += 1
            n = Soak._serial
        head = ("From: carl@else.test\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\n"
                "Message-ID: <soak-%d-%d@else.test>\r\nMIME-Version: 1.0\r\n"
                % (harness.address(USER), subject, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()),
                   n, os.getpid()))
        if n % 2:
            return (head + "Content-Type: text/plain; charset=utf-8\r\n\r\nSoak message %d.\r\n" % n).encode()
        # Every other message carries an attachment: files that must go with their message.
        return (head + 'Content-Type: multipart/mixed; boundary="sb"\r\n\r\n'
                "--sb\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSoak message %d.\r\n"
                '--sb\r\nContent-Type: application/octet-stream; name="note-%d.bin"\r\n'
                'Content-Disposition: attachment; filename="note-%d.bin"\r\n\r\n%s\r\n--sb--\r\n'
                % (n, n, n, "attachment %d " % n * 40)).encode()

    # ---- the clients --------------------------------------------------------------------------

    def call(self, app, op, method, path, form=None):
        """One request; the answer, or None when the program did not answer (killed under it or
        not yet back)."""
        try:
            a = app.request(method, path, form=form, timeout=60)
        except Exception:  # noqa: BLE001 - connection refused, reset or timed out
            self.stats.count(op, "no answer")
            return None
        self.stats.count(op, a.status)
        if a.status >= 500:
            with self.stats.lock:
                self.stats.server_errors.append((op, method + " " + path, a.status, a.text[:300]))
        return a

    def remember(self, answer, folder, key):
        j = answer.json() if answer is not None and answer.status == 200 else None
        if not isinstance(j, dict):
            return
        with self.known_lock:
            for item in j.get(key) or []:
                if isinstance(item, dict) and item.get("identifier"):
                    self.known[item["identifier"]] = folder

    def pick(self):
        with self.known_lock:
            if not self.known:
                return None, None
            ident = self.rng.choice(list(self.known))
            return ident, self.known[ident]

    def pick_many(self, rng, n):
        """Up to `n` identifiers known in one folder (chosen at random), and that folder; the
        clients draw from one pool, so requests in flight often name the same messages."""
        with self.known_lock:
            if not self.known:
                return [], None
            folder = self.known[rng.choice(list(self.known))]
            there = [i for i, f in self.known.items() if f == folder]
        return rng.sample(there, min(n, len(there))), folder

    def forget(self, ident):
        with self.known_lock:
            self.known.pop(ident, None)

    def client(self, n):
        app = harness.WebApp()
        rng = random.Random(self.args.seed * 100 + n)
        sent = 0
        ops = [("list", 30), ("conversations", 10), ("read", 25), ("flag", 15), ("move", 10), ("send", 10)]
        names = [o for o, _ in ops]
        weights = [w for _, w in ops]
        acc = str(self.account)
        while not self.stop.is_set():
            if not self.up.wait(1):
                continue
            app.token, app.cookie = self.h.app.token, self.h.app.cookie
            op = rng.choices(names, weights)[0]
            folder = rng.choice(["INBOX", "Work"])
            fid, fident = self.folders[folder]
            if op == "list":
                a = self.call(app, op, "GET", "/api/folders/%s?page=1&limit=20&email_account_id=%s" % (fident, acc))
                self.remember(a, folder, "emails")
            elif op == "conversations":
                self.call(app, op, "GET",
                          "/api/folders/%s/conversations?page=1&limit=20&email_account_id=%s" % (fident, acc))
            elif op == "read":
                ident, _ = self.pick()
                if ident:
                    a = self.call(app, op, "GET", "/api/emails/%s?email_account_id=%s" % (ident, acc))
                    if a is not None and a.status == 404:
                        self.forget(ident)
            elif op == "flag":
                ident, _ = self.pick()
                if ident:
                    action = rng.choice(["read", "unread", "flag", "unflag"])
                    self.call(app, op, "PUT", "/api/emails/%s?email_account_id=%s&id=%s" % (action, acc, ident))
            elif op == "move":
                # One message, or many at once (as a selection of the list is moved).
                idents, where = self.pick_many(rng, rng.choice([1, 1, 5, 12]))
                if idents:
                    dest = "Work" if where == "INBOX" else "INBOX"
                    with self.stats.lock:
                        self.stats.moves_in_flight += 1
                    a = self.call(app, op, "PUT", "/api/emails/move?email_account_id=%s&id=%s&source=%s&dest=%s"
                                  % (acc, ",".join(idents), self.folders[where][1], self.folders[dest][1]))
                    with self.stats.lock:
                        self.stats.moves_in_flight -= 1
                    # The moved copies get new identifiers once the destination is read again.
                    if a is not None and a.status == 200:
                        for ident in idents:
                            self.forget(ident)
            elif op == "send":
                # Sends at a person's pace, shared by all clients: the outbox works them one by one.
                with self.stats.lock:
                    if time.monotonic() - self.stats.last_send_started < self.args.send_interval:
                        continue
                    self.stats.last_send_started = time.monotonic()
                sent += 1
                subject = "%s%d-%d" % (SEND_PREFIX, n, sent)
                form = {"to": harness.address(PEER), "subject": subject, "content": "<p>soak %s</p>" % subject,
                        "email_account_id": acc}
                with self.stats.lock:
                    self.stats.sends_in_flight += 1
                a = self.call(app, op, "POST", "/api/emails/send", form)
                with self.stats.lock:
                    self.stats.sends_in_flight -= 1
                    if a is None:
                        self.stats.unanswered.add(subject)
                    elif a.status == 201:
                        self.stats.accepted.add(subject)
                        self.stats.last_send_answered = time.monotonic()
                    else:
                        self.stats.refused_sends[subject] = a.status
            self.stop.wait(rng.uniform(0, self.args.pause))

    # ---- new mail -----------------------------------------------------------------------------

    def appender(self):
        rng = random.Random(self.args.seed + 7)
        while not self.stop.wait(rng.uniform(0.5, 2.5)):
            folder = "INBOX" if rng.random() < 0.8 else "Work"
            try:
                self.h.dovecot.save(harness.address(USER), self.message("arrival %d" % self.stats.appended), folder)
                with self.stats.lock:
                    self.stats.appended += 1
            except Exception as e:  # noqa: BLE001 - reported, the soak goes on
                log("append failed:", e)

    # ---- memory -------------------------------------------------------------------------------

    def sampler(self):
        while not self.stop.wait(0.25):
            proc = self.h.program.proc
            if proc is None:
                continue
            kib = checks.rss_kib(proc.pid)
            if kib is not None:
                with self.stats.lock:
                    self.stats.rss_max_kib = max(self.stats.rss_max_kib, kib)
                    self.stats.rss_samples += 1

    # ---- kills --------------------------------------------------------------------------------

    def plan_kills(self, seconds):
        """Kill times (seconds from the start): at least the asked number, spread over the run
        but not in its last tenth, no two closer than 15 s."""
        n = self.args.min_kills + self.rng.randint(0, 2)
        while True:
            times = sorted(self.rng.uniform(0.05 * seconds, 0.9 * seconds) for _ in range(n))
            if all(b - a >= 15 for a, b in zip(times, times[1:])) or seconds < 15 * (n + 2):
                return times

    def kill_and_restart(self, kind):
        with self.restart_lock:
            self.up.clear()
            prog = self.h.program
            proc = prog.proc
            t0 = time.monotonic()
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(30)
            if proc in harness._live:
                harness._live.remove(proc)
            prog.proc = None
            # Sometimes straight back, sometimes after a pause in which mail keeps arriving.
            self.stop.wait(self.rng.choice([0, 0.5, 2, 5]))
            prog.start()
            self.h.connect_push()
            down = time.monotonic() - t0
            self.up.set()
            with self.stats.lock:
                self.stats.kills.append({"at": round(t0 - self.started, 1), "kind": kind, "down_seconds": round(down, 2)})
            log("kill %d (%s): back after %.1f s" % (len(self.stats.kills), kind, down))

    def killer(self):
        for at in self.kill_times:
            if self.stop.wait(max(0, self.started + at - time.monotonic())):
                return
            kind = "random"
            if len(self.stats.kills) % 3 == 2:
                # Aim at the moves: kill while one is on its way (between the server's move and
                # the store's, at best).
                kind = "during a move"
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not self.stop.is_set():
                    with self.stats.lock:
                        if self.stats.moves_in_flight > 0:
                            break
                    time.sleep(0.002)
                time.sleep(self.rng.uniform(0, 0.05))
            elif len(self.stats.kills) % 3 == 1:
                # Aim at the outbox: kill while a send is on its way or just after one was taken.
                kind = "after a send"
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not self.stop.is_set():
                    with self.stats.lock:
                        busy = self.stats.sends_in_flight > 0
                        recent = time.monotonic() - self.stats.last_send_answered < 0.2
                    if busy or recent:
                        break
                    time.sleep(0.005)
                time.sleep(self.rng.uniform(0, 0.3))
            try:
                self.kill_and_restart(kind)
            except Exception:  # noqa: BLE001 - the program did not come back: that ends the soak
                log("restart failed:\n" + traceback.format_exc())
                self.restart_failed = True
                self.stop.set()
                return

    restart_failed = False

    # ---- the roads by which message files go ----------------------------------------------------

    def housekeeping(self):
        """Once the clients stopped: messages deleted to the trash and the trash emptied, a folder
        made, given messages and removed, and a draft with an attachment saved and saved again in
        its place. Problems (unexpected answers) are returned as sentences."""
        app, acc = self.h.app, str(self.account)
        problems = []

        def expect(a, status, what):
            if a is None or a.status != status:
                problems.append("housekeeping: %s answered %s" % (what, a.describe(300) if a else "nothing"))
                return None
            return a

        kinds = {kind: (fid, ident) for fid, ident, kind in self.h.program.query(
            "SELECT id, identifier, folder_type FROM folder WHERE folder_email_account_id = ?", (self.account,))}
        inbox = self.folders["INBOX"][1]

        def listed(folder_ident, n):
            a = self.call(app, "housekeeping", "GET", "/api/folders/%s?page=1&limit=20&email_account_id=%s"
                          % (folder_ident, acc))
            j = a.json() if a is not None and a.status == 200 else {}
            return [e["identifier"] for e in (j.get("emails") or []) if isinstance(e, dict)][:n]

        for ident in listed(inbox, 3):
            expect(self.call(app, "housekeeping", "DELETE", "/api/emails/%s?email_account_id=%s" % (ident, acc)),
                   200, "delete")
        if "trash" in kinds:
            expect(self.call(app, "housekeeping", "PUT", "/api/folders/%s/empty_trash" % kinds["trash"][1],
                             {"email_account_id": acc}), 200, "empty trash")

        made = expect(self.call(app, "housekeeping", "POST", "/api/folders",
                                {"name": "Soak leftovers", "email_account_id": acc}), 201, "folder creation")
        if made:
            folder = made.json()["folders"][0]["identifier"]
            for ident in listed(inbox, 2):
                expect(self.call(app, "housekeeping", "PUT", "/api/emails/move?email_account_id=%s&id=%s&source=%s"
                                 "&dest=%s" % (acc, ident, inbox, folder)), 200, "move")
            self.call(app, "housekeeping", "GET", "/api/folders/%s?page=1&limit=20&email_account_id=%s"
                      % (folder, acc))
            time.sleep(3)
            expect(self.call(app, "housekeeping", "DELETE", "/api/folders/%s?email_account_id=%s" % (folder, acc)),
                   204, "folder removal")

        if "drafts" in kinds:
            drafts_id = kinds["drafts"][0]
            earlier = ""
            for n in range(2):
                up = expect(app.post("/api/email_attachment", {"inline": "0"},
                                     files={"file": ("draft-%d.bin" % n, b"draft file " * 50,
                                                     "application/octet-stream")}), 200, "upload")
                if not up:
                    break
                form = {"to": harness.address(PEER), "subject": "soak draft", "content": "<p>version %d</p>" % n,
                        "attachments": str(up.json()["attachment"]["id"]), "is_draft": "1", "email_account_id": acc}
                if earlier:
                    form["draft_email_id"] = earlier
                expect(self.call(app, "housekeeping", "POST", "/api/emails/send", form), 201, "draft save")
                rows = self.h.program.query("SELECT identifier FROM email WHERE folder_id = ? AND subject = ? "
                                            "ORDER BY id DESC LIMIT 1", (drafts_id, "soak draft"))
                earlier = rows[0][0] if rows else ""
        return problems

    # ---- the end ------------------------------------------------------------------------------

    def evaluate(self):
        """Violations of the store, outbox and delivery invariants as they are now."""
        db = self.h.program.database
        problems = []
        server = checks.server_messages(self.h.dovecot.conf, harness.address(USER))
        store = checks.store_messages(db, self.account)
        problems += checks.check_store_matches_server(server, store)
        problems += checks.check_server_duplicates(server)
        unfinished = checks.unfinished_outbox(db)
        if unfinished:
            problems.append("%d unfinished outbox record(s): %s" % (len(unfinished), unfinished[:5]))
        delivered = checks.delivered_subjects(self.h.smtp.spool)
        with self.stats.lock:
            accepted, unanswered = set(self.stats.accepted), set(self.stats.unanswered)
        # A send the program stored before it was killed under the request must go out as well.
        stored = checks.stored_subjects(db, SEND_PREFIX)
        must = accepted | (unanswered & stored)
        problems += checks.check_deliveries(must, unanswered, delivered, SEND_PREFIX)
        problems += mail_files.mismatches(db, self.h.program.mail_dir)
        return problems, {"server_messages": len(server), "stored_messages": sum(store.values()),
                          "delivered": sum(n for s, n in delivered.items() if s.startswith(SEND_PREFIX))}

    def settle(self):
        """Lets the program finish its queued work: polls the invariants until they hold or the
        limit passes, asking for a mail check now and then. The last evaluation."""
        deadline = time.monotonic() + self.args.settle
        t0 = time.monotonic()
        last_check = 0
        while True:
            problems, figures = self.evaluate()
            if not problems or time.monotonic() >= deadline:
                figures["settle_seconds"] = round(time.monotonic() - t0, 1)
                return problems, figures
            if time.monotonic() - last_check > 20:
                last_check = time.monotonic()
                self.open_folders()
            time.sleep(3)

    def run(self):
        seconds = self.args.minutes * 60
        self.kill_times = self.plan_kills(seconds)
        log("running %.1f min with %d clients; kills planned at %s s"
            % (self.args.minutes, self.args.clients, [round(t) for t in self.kill_times]))
        self.started = time.monotonic()
        self.threads = [threading.Thread(target=self.client, args=(i,), daemon=True) for i in range(self.args.clients)]
        self.threads += [threading.Thread(target=f, daemon=True) for f in (self.appender, self.sampler)]
        killer = threading.Thread(target=self.killer, daemon=True)
        for t in self.threads + [killer]:
            t.start()
        while not self.stop.wait(min(30, max(0.1, self.started + seconds - time.monotonic()))):
            if time.monotonic() >= self.started + seconds:
                break
            log("%d requests, %d kills, %d arrivals, %d sends accepted, RSS max %.1f MiB"
                % (self.stats.requests(), len(self.stats.kills), self.stats.appended, len(self.stats.accepted),
                   self.stats.rss_max_kib / 1024))
        self.stop.set()
        killer.join(120)
        for t in self.threads:
            t.join(90)
        elapsed = time.monotonic() - self.started
        log("work stopped after %.1f min; letting the program settle" % (elapsed / 60))

        # The RSS of the settling program counts as well.
        self.stop.clear()
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()
        chores = self.housekeeping() if not self.restart_failed else []
        problems, figures = self.settle() if not self.restart_failed else (["the program did not restart"], {})
        if not self.restart_failed:
            # Every stored message opens with its body (opening fetches a body not stored yet).
            copies = checks.stored_copies(self.h.program.database, self.account)
            problems += checks.check_bodies(self.h.app, self.account, copies)
            problems += mail_files.mismatches(self.h.program.database, self.h.program.mail_dir)
            figures["messages_opened"] = len(copies)
        problems = chores + problems
        self.stop.set()
        sampler.join(5)

        code = self.h.program.stop()
        figures["quit_exit_code"] = code
        result = checks.integrity(self.h.program.database)
        if result != "ok":
            problems.append("integrity_check: " + result)
        with self.stats.lock:
            if self.stats.server_errors:
                problems.append("%d request(s) answered 5xx, e.g. %s"
                                % (len(self.stats.server_errors), self.stats.server_errors[:5]))
            if len(self.stats.kills) < self.args.min_kills:
                problems.append("only %d kill(s) of the %d asked for" % (len(self.stats.kills), self.args.min_kills))
            rss_mib = self.stats.rss_max_kib / 1024
            if rss_mib >= self.args.rss_limit_mib:
                problems.append("RSS reached %.1f MiB (bound %d MiB)" % (rss_mib, self.args.rss_limit_mib))
            downs = [k["down_seconds"] for k in self.stats.kills]
            report = {
                "minutes": round(elapsed / 60, 2),
                "clients": self.args.clients,
                "seed": self.args.seed,
                "requests": self.stats.requests(),
                "requests_by_op": {op: {str(k): v for k, v in d.items()} for op, d in self.stats.by_op.items()},
                "answers_5xx": len(self.stats.server_errors),
                "kills": self.stats.kills,
                "restart_seconds_median": round(statistics.median(downs), 2) if downs else None,
                "restart_seconds_max": max(downs) if downs else None,
                "arrivals_appended": self.stats.appended,
                "sends_accepted": len(self.stats.accepted),
                "sends_unanswered": len(self.stats.unanswered),
                "sends_refused": self.stats.refused_sends,
                "rss_max_mib": round(rss_mib, 1),
                "rss_limit_mib": self.args.rss_limit_mib,
                "rss_samples": self.stats.rss_samples,
                "integrity_check": result,
                "violations": problems,
            }
        report.update(figures)
        return report


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"), help="the build folder (with install/)")
    p.add_argument("--minutes", type=float, default=10, help="how long the clients work")
    p.add_argument("--clients", type=int, default=4)
    p.add_argument("--min-kills", type=int, default=5)
    p.add_argument("--rss-limit-mib", type=int, default=512, help="bound of the program's resident memory")
    p.add_argument("--send-interval", type=float, default=8, help="least time between two sends (s)")
    p.add_argument("--pause", type=float, default=0.2, help="longest pause of a client between requests (s)")
    p.add_argument("--settle", type=float, default=300, help="longest wait for queued work at the end (s)")
    p.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    p.add_argument("--report", help="write the figures as JSON to this file")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder (program log, database)")
    args = p.parse_args()

    # Ctrl-C and SIGTERM end the run through the same clean-up.
    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)

    soak = Soak(args)
    report = None
    try:
        soak.start()
        report = soak.run()
    except KeyboardInterrupt:
        log("interrupted")
    except Exception:  # noqa: BLE001 - reported, then everything is stopped
        log("soak failed:\n" + traceback.format_exc())
        if soak.h and soak.h.program:
            log("program log tail:\n" + soak.h.program.log_tail(40))
    finally:
        soak.stop.set()
        if soak.h:
            if args.keep:
                log("kept", soak.h.root)
            soak.h.stop()
    if report is None:
        return 2
    print(json.dumps(report, indent=2, default=str))
    if args.report:
        checks.dump(args.report, report)
    if report["violations"]:
        log("FAILED:\n  " + "\n  ".join(report["violations"]))
        return 1
    log("all invariants held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
