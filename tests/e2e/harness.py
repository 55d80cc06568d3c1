"""Peers and clients for driving the built program from a script, as the web application does.

Everything runs on loopback inside one temporary folder:

    with Harness(build_dir) as h:             # Dovecot, SMTP server, fake peers, the program
        app = h.app                            # REST client (signature, bearer token, cookie)
        app.login()                            # POST /api/oauth/token against the fake service
        h.push.wait_for(lambda e: e.get("type") == "...", LOADED_WAIT)

Each class can be used alone as well; every process started here is stopped by stop(), by the
context manager's exit and, as a last resort, at interpreter exit (process groups are killed).
Run with /usr/bin/python3 (python3-websockets 10.4, asyncio API).
"""
import asyncio
import atexit
import base64
import hashlib
import hmac
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

import websockets

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 59269
BASE = "http://127.0.0.1:%d" % PORT
ORIGIN = "http://127.0.0.1:%d" % PORT
MAIL_DOMAIN = "mail.test"
# How long a step waits for the program's own signal (a row, a push, a log line counted from the
# step's mark, the servers' state): sized for a machine loaded at twice its cores beside a busy
# loop per core. The wait ends on the signal, so only a failing step waits this long; a shorter
# fixed deadline measures the machine, not the program.
LOADED_WAIT = 120
# The program's deadline for each read from an IMAP server (set where the program is wired): a
# command held in a relay longer than this finds the program gone from it, so a hold bounds its
# own waits below it.
IMAP_READ_DEADLINE = 60
# The program's own schedule, for waits that end only once it comes round (each wait's bound is
# this schedule plus LOADED_WAIT for the work itself; only a failing step waits that long):
# - the outgoing jobs (sends, copies into Sent and Drafts) are run every 5 s;
JOB_FIRING = 5
# - a copy into Sent or Drafts that failed waits 5 s, twice that after each further failure;
COPY_FIRST_PAUSE = 5
# - an IDLE watcher that lost its server dials again after a pause that doubles up to 120 s, plus
#   up to half of it at random. Its dial getting through also ends the copies' pauses.
WATCHER_PAUSE_MOST = 180
# A wait that ends once the program has come back to a server that was away: the watcher's pause
# (a copy waiting out a pause of its own goes as soon as that dial gets through), then the work.
BACK_WAIT = WATCHER_PAUSE_MOST + LOADED_WAIT

_live = []  # processes still to stop at exit


def _stop_all():
    for p in list(_live):
        _kill_group(p)


atexit.register(_stop_all)


def _stopped(signum, _frame):
    """A script asked to stop (scripts/own-loopback.sh passes SIGTERM, SIGHUP and Ctrl-C on as SIGTERM) ends
    as after a failure: its harness stops what it started and removes its folder."""
    raise SystemExit(128 + signum)


for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _stopped)


def _kill_group(proc, term_wait=20):
    """SIGTERM to the process (group), then SIGKILL to the whole group when it lingers."""
    if proc in _live:
        _live.remove(proc)
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(term_wait)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


def _spawn(args, **kw):
    proc = subprocess.Popen(args, start_new_session=True, **kw)
    _live.append(proc)
    return proc


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(check, limit, step=0.1):
    """Polls check() until it answers something true (returned) or `limit` seconds passed (None)."""
    deadline = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def wait_while_progress(check, progress, step=0.5, limit=LOADED_WAIT):
    """Polls check() until it answers something true (returned), for work of many steps: each
    step's signal is a change of progress() (rows stored, problems left), so the wait gives up
    (None) only once `limit` seconds passed without one."""
    seen, since = progress(), time.monotonic()
    while True:
        got = check()
        if got:
            return got
        now = progress()
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since >= limit:
            return None
        time.sleep(step)


def decode_header_text(value):
    """A header value with its encoded words (RFC 2047) decoded."""
    import email.header
    try:
        return str(email.header.make_header(email.header.decode_header(value)))
    except (ValueError, LookupError):
        return value


def address(name):
    return "%s@%s" % (name, MAIL_DOMAIN)


def mail_password(name):
    return "%s-Mail-Secret-4471" % name


class Failure(AssertionError):
    """A step's check failed; `context` carries the request and answer that showed it."""

    def __init__(self, message, context=None):
        super().__init__(message)
        self.context = context


# ---------------------------------------------------------------------------------------------
# Dovecot


class Dovecot:
    """A private Dovecot (scripts/testenv/dovecot.sh) with the users `names` (name@mail.test)."""

    def __init__(self, root, names=("a", "b"), max_mail_size=None):
        self.dir = os.path.join(root, "dovecot")
        self.names = list(names)
        # With a size, the server refuses to store (APPEND) a message over it, as a provider does.
        self.max_mail_size = max_mail_size
        self.plain_port = free_port()
        self.tls_port = free_port()
        while self.tls_port == self.plain_port:
            self.tls_port = free_port()
        self.proc = None
        self.drafts = "Drafts"  # the mailbox that carries \Drafts

    @property
    def conf(self):
        return os.path.join(self.dir, "dovecot.conf")

    @property
    def ca_file(self):
        return os.path.join(self.dir, "tls", "ca.crt")

    @property
    def cert(self):
        return os.path.join(self.dir, "tls", "server.crt")

    @property
    def key(self):
        return os.path.join(self.dir, "tls", "server.key")

    def start(self):
        self._write_conf()
        return self.serve()

    def _write_conf(self):
        users = ["%s:%s" % (address(n), mail_password(n)) for n in self.names]
        limit = ["--max-mail-size", str(self.max_mail_size)] if self.max_mail_size else []
        subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts/testenv/dovecot.sh"), *limit, "--drafts",
                        self.drafts, self.dir, str(self.plain_port), str(self.tls_port), *users], check=True,
                       capture_output=True)

    def rename_drafts(self, name):
        """While the server is stopped: every user's drafts mailbox takes the name `name` (its
        messages and UIDs with it) and the server lists it under that name with \Drafts, as after
        a rename by another client or a provider's change of language. serve() runs it again."""
        if self.proc:
            raise RuntimeError("rename_drafts needs the server stopped")
        old, self.drafts = self.drafts, name
        self._write_conf()
        for n in self.names:
            root = os.path.join(self.dir, "mail", address(n))
            if not os.path.isdir(root):
                continue  # a user who never logged in has no mailbox yet
            # Maildir++ keeps a mailbox in the folder "." + its name; the mailbox list index is
            # built again from the folders.
            if os.path.isdir(os.path.join(root, "." + old)):
                os.rename(os.path.join(root, "." + old), os.path.join(root, "." + name))
            for f in os.listdir(root):
                if f.startswith("dovecot.list.index"):
                    os.remove(os.path.join(root, f))

    def serve(self):
        """Runs the server on the configuration written by start() (again, after stop())."""
        self.proc = _spawn(["/usr/sbin/dovecot", "-F", "-c", self.conf],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: accepts(self.plain_port) and accepts(self.tls_port), LOADED_WAIT):
            raise RuntimeError("dovecot did not start: " + self.log()[-2000:])
        return self

    def stop(self):
        """SIGTERM to the server, then SIGKILL to its whole process group (its IMAP processes)."""
        if self.proc:
            _kill_group(self.proc)
            self.proc = None

    def deliver(self, user, raw):
        """Delivers the message bytes `raw` into the user's INBOX the way a local mail transfer
        agent does, by the Maildir convention (written into tmp/, renamed into new/): it needs no
        running server, and the server gives the message its UID when it next looks."""
        import pwd
        mail = pwd.getpwnam("mail")
        root = os.path.join(self.dir, "mail", user)
        for sub in ("", "cur", "new", "tmp"):
            d = os.path.join(root, sub)
            if not os.path.isdir(d):
                os.mkdir(d, 0o700)
                os.chown(d, mail.pw_uid, mail.pw_gid)
        Dovecot._delivered += 1
        name = "%d.M%dP%dQ%d.kez-e2e" % (time.time(), time.monotonic_ns() % 1000000, os.getpid(), Dovecot._delivered)
        tmp = os.path.join(root, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(raw)
        os.chown(tmp, mail.pw_uid, mail.pw_gid)
        os.chmod(tmp, 0o600)
        os.rename(tmp, os.path.join(root, "new", name))

    _delivered = 0

    def status(self, user, items="messages uidnext", mailbox="INBOX"):
        """The mailbox's status items as a dict of ints (the server takes in Maildir deliveries)."""
        out = self.doveadm("-f", "flow", "mailbox", "status", "-u", user, items, mailbox).stdout.decode()
        # "INBOX messages=3 uidnext=4"
        return {k: int(v) for k, v in (pair.split("=", 1) for pair in out.split() if "=" in pair)}

    def log(self):
        try:
            with open(os.path.join(self.dir, "dovecot.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def doveadm(self, *args, input=None, check=True):
        r = subprocess.run(["doveadm", "-c", self.conf, *args], input=input, capture_output=True)
        if check and r.returncode != 0:
            raise RuntimeError("doveadm %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r

    def save(self, user, raw, mailbox="INBOX"):
        """Stores the message bytes `raw` in the user's mailbox (made when missing)."""
        if mailbox != "INBOX":
            self.doveadm("mailbox", "create", "-u", user, mailbox, check=False)
        self.doveadm("save", "-u", user, "-m", mailbox, input=raw)

    def mailboxes(self, user):
        out = self.doveadm("mailbox", "list", "-u", user).stdout.decode()
        return [line.strip() for line in out.splitlines() if line.strip()]

    def messages(self, user, mailbox="INBOX", fields="uid flags hdr.message-id hdr.subject"):
        """The messages of a mailbox, one dict per message with the fetched fields; "subject"
        holds the decoded Subject header."""
        if "hdr.subject" not in fields.split():
            fields += " hdr.subject"
        r = self.doveadm("-f", "json", "fetch", "-u", user, fields, "mailbox", mailbox, check=False)
        if r.returncode != 0:
            return []
        text = r.stdout.decode(errors="replace").strip()
        out = json.loads(text) if text else []
        for m in out:
            m["subject"] = decode_header_text(m.get("hdr.subject", ""))
        return out

    def raw_messages(self, user, mailbox="INBOX"):
        """The full text (bytes) of each message of a mailbox, in UID order."""
        out = []
        for m in self.messages(user, mailbox, "uid"):
            r = self.doveadm("fetch", "-u", user, "text", "mailbox", mailbox, "uid", m["uid"])
            text = r.stdout
            # doveadm's flow format puts "text:\n" first.
            if text.startswith(b"text:\n"):
                text = text[len(b"text:\n"):]
            out.append(text)
        return out


# ---------------------------------------------------------------------------------------------
# SMTP test server


class SmtpServer:
    """scripts/testenv/smtp_server.py with STARTTLS (Dovecot's certificate), the users' logins and,
    with `dovecot`, every message also delivered into the Dovecot users' INBOXes. refuse(True)
    makes it refuse every message (554 to DATA) until refuse(False)."""

    def __init__(self, root, dovecot, names=("a", "b"), deliver=True):
        self.spool = os.path.join(root, "smtp-spool")
        os.makedirs(self.spool, exist_ok=True)
        self.dovecot = dovecot
        self.names = list(names)
        self.deliver = deliver
        self.port = None
        self.proc = None
        self.refuse_flag = os.path.join(root, "smtp-refuse")

    def refuse(self, on):
        if on:
            open(self.refuse_flag, "w").close()
        elif os.path.exists(self.refuse_flag):
            os.remove(self.refuse_flag)

    def start(self):
        args = ["/usr/bin/python3", os.path.join(SOURCE_DIR, "scripts/testenv/smtp_server.py"), "serve",
                "--spool", self.spool, "--mode", "starttls", "--cert", self.dovecot.cert, "--key", self.dovecot.key,
                "--refuse-while", self.refuse_flag]
        for n in self.names:
            args += ["--login", "%s:%s" % (address(n), mail_password(n))]
        if self.deliver:
            args += ["--deliver-dovecot", self.dovecot.conf]
        self.proc = _spawn(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=open(os.path.join(self.spool, "..", "smtp-stderr.txt"), "ab"))
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the SMTP test server did not start")
        self.port = int(line.split()[1])
        return self

    def stop(self):
        if self.proc:
            _kill_group(self.proc)
            self.proc = None

    def delivered(self):
        """(envelope dict, message bytes) of every accepted message, in order."""
        out = []
        n = 1
        while os.path.exists(os.path.join(self.spool, "%d.json" % n)):
            with open(os.path.join(self.spool, "%d.json" % n)) as f:
                meta = json.load(f)
            with open(os.path.join(self.spool, "%d.eml" % n), "rb") as f:
                out.append((meta, f.read()))
            n += 1
        return out


# ---------------------------------------------------------------------------------------------
# The fake service and OAuth providers (tests/fakes/peers)


class TcpGate:
    """A loopback TCP gate in front of a local server (TLS passes through untouched). While open
    it relays every connection; while shut its port refuses new connections (the listener is
    closed, so a client sees the refusal of a server that is down); pass_then_shut(n) lets n more
    through and shuts as it takes the last. cut_all() drops the connections already through.
    The port stays the same."""

    def __init__(self, upstream):
        self.upstream = upstream
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.lock = threading.Lock()
        self.pass_left = -1  # -1: open for every connection
        self.passed = 0
        self.pairs = []
        self.listener = None
        self.stopping = False
        self._listen()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _listen(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A listener just closed may still be held by the accept loop's wait (up to its 0.1 s
        # time-out), and its port is taken until then.
        deadline = time.monotonic() + 3
        while True:
            try:
                s.bind(("127.0.0.1", self.port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    s.close()
                    raise
                time.sleep(0.05)
        s.listen(64)
        s.settimeout(0.1)
        self.listener = s

    def _run(self):
        while not self.stopping:
            with self.lock:
                listener = self.listener
            if listener is None:
                time.sleep(0.05)
                continue
            try:
                c, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            with self.lock:
                if self.pass_left == 0:
                    c.close()
                    continue
                if self.pass_left > 0:
                    self.pass_left -= 1
                    if self.pass_left == 0:
                        self._shut_locked()
                self.passed += 1
            try:
                u = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
                u.settimeout(None)  # an idling connection stays as long as its ends want
            except OSError:
                c.close()
                continue
            with self.lock:
                self.pairs.append((c, u))
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _shut_locked(self):
        if self.listener is not None:
            self.listener.close()
            self.listener = None

    def shut(self):
        with self.lock:
            self.pass_left = 0
            self._shut_locked()

    def open(self):
        with self.lock:
            self.pass_left = -1
            if self.listener is None:
                self._listen()

    def pass_then_shut(self, n):
        with self.lock:
            self.pass_left = n
            if self.listener is None:
                self._listen()

    def cut_all(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for c, u in pairs:
            for x in (c, u):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                x.close()

    def stop(self):
        self.stopping = True
        self.shut()
        self.cut_all()
        self.thread.join(5)


def uid_set_holds(text, uid):
    """Whether the IMAP sequence set `text` ("4,7:9,12:*") names `uid` ("*" as the largest)."""
    for part in text.split(","):
        lo, _, hi = part.partition(":")
        try:
            ends = [float("inf") if x == "*" else int(x) for x in (lo, hi or lo)]
        except ValueError:
            continue
        if min(ends) <= uid <= max(ends):
            return True
    return False


# A whole message's text as a UID FETCH asks for it: "BODY[]" or "BODY.PEEK[]" (the same text,
# with or without setting \Seen), whole or a piece "<offset.length>". Header and part sections
# ("BODY.PEEK[HEADER]", "BODYSTRUCTURE") are not it.
_BODY_ITEM = re.compile(r"(?<![\w.])BODY(?:\.PEEK)?\[\](?:<(\d+)\.(\d+)>)?")


def body_fetch(line, uid=None):
    """For a command line that is a UID FETCH of a message's whole text in any form the program
    sends it, naming `uid` in its set when given: (offset, length) of the piece asked for, length
    None for the whole text. None for every other line."""
    words = line.split()
    if len(words) < 5 or words[1].upper() != "UID" or words[2].upper() != "FETCH":
        return None
    if uid is not None and not uid_set_holds(words[3], uid):
        return None
    m = _BODY_ITEM.search(" ".join(words[4:]).upper())
    if not m:
        return None
    return (int(m.group(1)), int(m.group(2))) if m.group(1) else (0, None)


# A SELECT or EXAMINE command line and the mailbox it opens: quoted, or an atom.
_SELECT = re.compile(r'^\S+ (?:SELECT|EXAMINE) (?:"((?:[^"\\]|\\.)*)"|([^\s(){"]+))', re.IGNORECASE)


def opened_mailbox(line):
    """For a command line: the mailbox a SELECT or EXAMINE opens ("" when it cannot be read, a
    literal, say), "" for CLOSE and UNSELECT (none is open after them); None for every other line."""
    words = line.split()
    if len(words) < 2 or words[1].upper() not in ("SELECT", "EXAMINE", "CLOSE", "UNSELECT"):
        return None
    m = _SELECT.match(line) if words[1].upper() in ("SELECT", "EXAMINE") else None
    if not m:
        return ""
    return re.sub(r"\\(.)", r"\1", m.group(1)) if m.group(1) is not None else m.group(2)


def same_mailbox(a, b):
    """Whether two mailbox names name the same mailbox (INBOX in any case is INBOX)."""
    if not a or not b:
        return False
    return a.upper() == b.upper() if "INBOX" in (a.upper(), b.upper()) else a == b


class ImapRelay:
    """A loopback relay in front of Dovecot that ends the program's TLS itself (with the server's
    own certificate, which the program trusts) and speaks plain IMAP to the server's plain port,
    so it sees the program's commands. It passes everything; hold(match, action, mailbox) makes the
    next command line for which match(line) is true, sent on a connection that has `mailbox`
    selected, wait until action(line) has run (another connection moving the message the command
    asks for, say); the command then goes on to the server. A UID names a message only within its
    mailbox: a hold on a UID without its mailbox could take the same number in another folder.
    `taken` is set once the held command has come (its action starts), `fired` once it has gone on.

    It can also play a server unlike Dovecot: shift_sizes(n) adds n to every RFC822.SIZE over
    `above` that the server reports (a size given as an estimate), and refuse_appends(text) answers
    every APPEND with "NO text" (a response code such as "[OVERQUOTA]" first, or none) until
    refuse_appends(None), or for its next `times` APPENDs. A refused APPEND is answered before the
    server's go-ahead when the client waits for it; one whose literal comes without waiting is
    read to its end first. `appends` lists every APPEND seen: (mailbox, size, refused, bytes the
    client sent of it while refused); `lines`, once a list, the command lines passed on (as the
    program sent them). answer_pieces("cap", n) has the server answer at most n bytes of each
    partial FETCH (BODY.PEEK[]<offset.length>), answer_pieces("whole") the whole message instead,
    as servers that cap their answers or ignore the partial request do; answer_pieces(None) ends
    it."""

    def __init__(self, dovecot):
        self.upstream = dovecot.plain_port
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(dovecot.cert, dovecot.key)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.held = None
        self.fired = threading.Event()
        self.taken = threading.Event()
        self.stopping = False
        self.socks = []
        self.size_shift, self.size_above = 0, 0
        self.refusal, self.refusals_left = None, None
        self.appends = []
        self.lines = None  # a list: every command line the program sends goes in
        self.pieces = (None, 0)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def shift_sizes(self, n, above=8 << 20):
        with self.lock:
            self.size_shift, self.size_above = n, above

    def answer_pieces(self, how, cap=0):
        with self.lock:
            self.pieces = (how, cap)

    def _pieces(self, line):
        how, cap = self.pieces
        if how is None:
            return line
        if how == "whole":
            return re.sub(rb"(BODY\.PEEK\[\])<\d+\.\d+>", rb"\1", line, flags=re.IGNORECASE)
        return re.sub(rb"(BODY\.PEEK\[\]<\d+\.)(\d+)>", lambda m: b"%s%d>" % (m.group(1), min(int(m.group(2)), cap)),
                      line, flags=re.IGNORECASE)

    def refuse_appends(self, text, times=None):
        with self.lock:
            self.refusal, self.refusals_left = text, times

    def _shifted(self, data):
        def fix(m):
            n = int(m.group(1))
            return b"RFC822.SIZE %d" % (n + self.size_shift if n > self.size_above else n)
        return re.sub(rb"RFC822\.SIZE (\d+)", fix, data)

    def _append(self, line):
        """For an APPEND command line: (refusal text or None, literal size, client waits for the
        go-ahead); None for any other line."""
        m = re.match(r"^(\S+) APPEND (.*)\{(\d+)(\+?)\}\r?\n$", line, re.IGNORECASE)
        if not m:
            return None
        words = m.group(2).split()
        with self.lock:
            refusal = self.refusal
            if refusal is not None and self.refusals_left is not None:
                self.refusals_left -= 1
                if self.refusals_left <= 0:
                    self.refusal, self.refusals_left = None, None
            self.appends.append([words[0].strip('"') if words else "", int(m.group(3)), refusal is not None, 0])
            entry = self.appends[-1]
        return refusal, int(m.group(3)), not m.group(4), m.group(1), entry

    def hold(self, match, action, mailbox=None):
        """`mailbox` None: a line on any connection (a match that never holds, say)."""
        with self.lock:
            self.held = (match, action, mailbox)
            self.fired.clear()
            self.taken.clear()

    def _take(self, line, selected):
        with self.lock:
            if self.held and (self.held[2] is None or same_mailbox(self.held[2], selected)) and self.held[0](line):
                action, self.held = self.held[1], None
                self.taken.set()
                return action
        return None

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(LOADED_WAIT)  # the program's handshake
            c = self.ctx.wrap_socket(raw, server_side=True)
            c.settimeout(None)
            u = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
            u.settimeout(None)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with self.lock:
            self.socks += [c, u]
        # One thread per connection reads and writes both ends: a TLS socket is not used from two
        # threads at once.
        waiting, scanned = b"", 0
        carry = b""  # the server's bytes after its last line end, while sizes are rewritten
        literal = 0  # bytes of a client literal still to pass (or to drop, when refused)
        refused = None  # (tag, text, entry) of an APPEND refused after its literal
        selected = ""  # the mailbox the connection's last SELECT or EXAMINE opened
        try:
            while not self.stopping:
                ready = [c] if c.pending() else select.select([c, u], [], [], 0.5)[0]
                if u in ready:
                    data = u.recv(65536)
                    if not data:
                        break
                    if self.size_shift or carry:
                        # Whole lines only: a size is never cut in two.
                        carry += data
                        cut = carry.rfind(b"\n") + 1
                        data, carry = self._shifted(carry[:cut]) if self.size_shift else carry[:cut], carry[cut:]
                    if data:
                        c.sendall(data)
                if c in ready:
                    try:
                        data = c.recv(65536)
                    except ssl.SSLWantReadError:
                        continue
                    if not data:
                        break
                    waiting += data
                    # Whole lines go on; a line that may be held waits for its end.
                    while True:
                        if literal:
                            n = min(literal, len(waiting))
                            chunk, waiting, literal, scanned = waiting[:n], waiting[n:], literal - n, 0
                            if refused:
                                refused[2][3] += n
                            else:
                                u.sendall(chunk)
                            if literal:
                                break
                            continue
                        nl = waiting.find(b"\n", scanned)
                        if nl < 0:
                            scanned = len(waiting)
                            break
                        line, waiting, scanned = waiting[:nl + 1], waiting[nl + 1:], 0
                        text = line.decode("latin-1")
                        if refused:
                            # The end of the refused APPEND's command line.
                            c.sendall(("%s NO %s\r\n" % (refused[0], refused[1])).encode())
                            refused = None
                            continue
                        append = self._append(text)
                        if append:
                            refusal, size, asks, tag, entry = append
                            if refusal is not None and asks:
                                c.sendall(("%s NO %s\r\n" % (tag, refusal)).encode())
                                continue
                            literal = size
                            if refusal is not None:
                                refused = (tag, refusal, entry)
                                continue
                        with self.lock:
                            if self.lines is not None:
                                self.lines.append(text)
                            line = self._pieces(line)
                        opened = opened_mailbox(text)
                        if opened is not None:
                            selected = opened
                        action = self._take(text, selected)
                        if action:
                            try:
                                action(text)
                            finally:
                                self.fired.set()
                        u.sendall(line)
        except (OSError, ssl.SSLError):
            pass
        for x in (c, u):
            try:
                x.close()
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        with self.lock:
            socks, self.socks = self.socks, []
        for x in socks:
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.listener.close()
        self.thread.join(5)


class FakePeers:
    """The kez_fake_peers process: its hello line in `info`, commands through call(). With
    `temp_dir`, its temporary folder (where its test CA, key included, lies while it runs)."""

    def __init__(self, build_dir, temp_dir=None):
        self.exe = os.path.join(build_dir, "tests", "fakes", "kez_fake_peers")
        self.temp_dir = temp_dir
        self.proc = None
        self.info = {}
        self.lock = threading.Lock()

    def start(self):
        env = None
        if self.temp_dir:
            os.makedirs(self.temp_dir, exist_ok=True)
            env = dict(os.environ, TMPDIR=self.temp_dir)
        self.proc = _spawn([self.exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           env=env)
        self.info = json.loads(self.proc.stdout.readline().decode() or "{}")
        if "service_url" not in self.info:
            raise RuntimeError("the fake peers did not start: %s" % self.info)
        return self

    def call(self, cmd, **args):
        """One command; its answer (a dict). Raises when the fake refused it."""
        with self.lock:
            self.proc.stdin.write((json.dumps(dict(cmd=cmd, **args)) + "\n").encode())
            self.proc.stdin.flush()
            answer = json.loads(self.proc.stdout.readline().decode() or '{"ok":false,"error":"no answer"}')
        if not answer.get("ok"):
            raise RuntimeError("fake peers: %s: %s" % (cmd, answer.get("error")))
        return answer

    def stop(self):
        if self.proc:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            _kill_group(self.proc, term_wait=5)
            self.proc = None

    def serve_mail_domain(self, dovecot, smtp, domain=MAIL_DOMAIN, imap_port=None, smtp_port=None):
        """Names Dovecot (implicit TLS; at `imap_port` when given, such as a gate's) and the SMTP
        server (STARTTLS; at `smtp_port` when given) as the servers of `domain`."""
        stamp = "2024-01-01T00:00:00Z"

        def server(sid, kind, port, sock):
            return {"id": sid, "email_provider_provider_id": 77, "server_type": kind, "host": "localhost",
                    "port": port, "socket_type": sock, "authentications": "password-cleartext",
                    "usernames": "%EMAILADDRESS%", "created_at": stamp, "updated_at": stamp}

        entry = {
            "provider": {"id": 77, "name": "Test Mail", "popular": False, "created_at": stamp,
                         "updated_at": stamp, "instructions": []},
            "domains": [{"id": 770, "email_provider_provider_id": 77, "name": domain, "created_at": stamp,
                         "updated_at": stamp}],
            "servers": [server(7700, "imap", imap_port or dovecot.tls_port, "ssl"),
                        server(7701, "smtp", smtp_port or smtp.port, "starttls")],
        }
        self.call("set_email_configuration", domain=domain, status=201, entry=entry)


# ---------------------------------------------------------------------------------------------
# The program


class Program:
    """The installed program (build/install/kestrune) in a temporary HOME, with a settings file
    pointing at the fake peers and trusting every test CA."""

    APP_ID = "e2e-web-app"
    APP_SECRET = "e2e-web-app-secret"

    def __init__(self, root, build_dir, peers, extra_cas=(), install_dir=None):
        self.root = os.path.join(root, "program")
        self.install = install_dir or os.path.join(build_dir, "install")
        self.peers = peers
        self.extra_cas = list(extra_cas)
        self.proc = None
        for d in ("home", "config", "cache", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)

    @property
    def settings_file(self):
        return os.path.join(self.root, "kestrune.json")

    @property
    def temp_dir(self):
        """The program's temporary folder (its TMPDIR): what it leaves or clears there at start
        touches no other test's files."""
        return os.path.join(self.root, "tmp")

    @property
    def log_file(self):
        return os.path.join(self.root, "cache", "Kestrune", "Logs", "kez.log")

    @property
    def mail_dir(self):
        """The folder of message files (the program's "kez_mail_dir")."""
        return os.path.join(self.root, "cache", "Kestrune", "mail")

    @property
    def database(self):
        return os.path.join(self.root, "config", "Kestrune", "database", "kez_db.sqlite")

    def write_settings(self):
        with open(os.path.join(self.install, "conf", "kestrune.json")) as f:
            doc = json.load(f)
        info = self.peers.info
        # Every address the program may reach by itself stays on a refusing loopback port.
        doc["CheckForUpdateUrl"] = "https://127.0.0.1:1/webapp/update.xml"
        if "ThunderbirdAutoconfigUrl" in doc:
            doc["ThunderbirdAutoconfigUrl"] = "https://127.0.0.1:1/autoconfig/"
        doc["KezRestApi"]["BaseUrl"] = info["service_url"]
        doc["KezRestApi"]["ClientId"] = info["client_id"]
        doc["KezRestApi"]["ClientSecret"] = info["client_secret"]
        # The test CAs share one subject name and the mail servers' certificates do not name
        # their issuer's key: the added CAs come first.
        bundle = os.path.join(self.root, "ca-bundle.pem")
        with open(bundle, "w") as out:
            for ca in self.extra_cas + [info["service_ca"]]:
                with open(ca) as f:
                    out.write(f.read() + "\n")
        doc["CaFile"] = bundle
        doc["RestApi"]["ClientId"] = self.APP_ID
        doc["RestApi"]["ClientSecret"] = self.APP_SECRET
        o = doc["Oauth"]
        for provider in ("Microsoft", "Linkedin"):
            o[provider]["ClientId"] = info["oauth_client_id"]
            o[provider]["ClientSecret"] = info["oauth_client_secret"]
            o[provider]["AuthUrl"] = info["oauth_url"] + "authorize"
            o[provider]["TokenUrl"] = info["oauth_url"] + "token"
        with open(self.settings_file, "w") as f:
            json.dump(doc, f)

    def env(self):
        return {"HOME": os.path.join(self.root, "home"), "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
                "XDG_CACHE_HOME": os.path.join(self.root, "cache"), "PATH": "/usr/bin:/bin",
                "TMPDIR": self.temp_dir, "KESTRUNE_SETTINGS": self.settings_file}

    def start(self, limit=LOADED_WAIT):
        if not os.path.exists(self.settings_file):
            self.write_settings()
        # Another program (of another test run) may still be ending.
        if wait_until(lambda: not accepts(PORT), limit, 0.5) is None:
            raise RuntimeError("port %d is taken by another process" % PORT)
        self.proc = _spawn([os.path.join(self.install, "kestrune")], env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=open(os.path.join(self.root, "stdout.txt"), "ab"),
                           stderr=open(os.path.join(self.root, "stderr.txt"), "ab"))

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended at start: " + self.stderr()[-2000:])
            try:
                urllib.request.urlopen(BASE + "/api/version", timeout=2)
            except urllib.error.HTTPError:
                return True
            except OSError:
                return False
            return True

        if not wait_until(up, limit, 0.2):
            raise RuntimeError("the program did not answer in time: " + self.stderr()[-2000:])
        return self

    def stop(self):
        """Quits the program as the menu does (SIGTERM); its exit code, or None."""
        if not self.proc:
            return None
        proc, self.proc = self.proc, None
        # Its quit ends its work first; only a program that does not end is killed.
        _kill_group(proc, term_wait=LOADED_WAIT)
        return proc.returncode

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stderr(self):
        try:
            with open(os.path.join(self.root, "stderr.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_tail(self, lines=60):
        return "\n".join(self.log().splitlines()[-lines:])

    def break_store(self, sql, args=()):
        """One statement on the database of the stopped program: the state a fault or a kill
        leaves, which a test then shows the program coming back from."""
        import sqlite3
        if self.running():
            raise RuntimeError("the store is changed only while the program is stopped")
        db = sqlite3.connect(self.database, timeout=LOADED_WAIT)
        try:
            with db:
                return db.execute(sql, args).rowcount
        finally:
            db.close()

    def query(self, sql, args=()):
        """Rows of a read-only query on the program's database (for diagnostics)."""
        import sqlite3
        # A read may wait for the program's write to end.
        db = sqlite3.connect("file:%s?mode=ro" % self.database, uri=True, timeout=LOADED_WAIT)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()


# ---------------------------------------------------------------------------------------------
# The web application's requests


class Answer:
    def __init__(self, method, path, status, headers, body, sent=None):
        self.method, self.path, self.status, self.headers, self.body, self.sent = (
            method, path, status, headers, body, sent)

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except ValueError:
            return None

    def describe(self, limit=1500):
        sent = "" if self.sent is None else " with %r" % (self.sent[:400] if isinstance(self.sent, (str, bytes))
                                                           else self.sent)
        return "%s %s%s -> %d %s" % (self.method, self.path, sent, self.status, self.text[:limit])

    def __repr__(self):
        return "<Answer %s>" % self.describe(200)


class WebApp:
    """REST requests as the web application sends them: the app signature on the signed routes,
    the bearer token after login, the session cookie that the push handshake set, and the
    program's own Origin."""

    def __init__(self, app_id=Program.APP_ID, app_secret=Program.APP_SECRET):
        self.app_id = app_id
        # The application id is the HMAC key, the secret the signed data.
        self.signature = base64.b64encode(hmac.new(app_id.encode(), app_secret.encode(),
                                                   hashlib.sha256).digest()).decode()
        self.token = None
        self.refresh_token = None
        self.cookie = None
        self.history = []  # the last answers, for failure reports
        self.forbidden = None  # while set, what a request would spoil (see no_requests)

    def signed(self, path):
        sep = "&" if "?" in path else "?"
        return path + sep + urllib.parse.urlencode({"appid": self.app_id, "signature": self.signature})

    def request(self, method, path, form=None, json_body=None, files=None, auth=True, headers=None, timeout=LOADED_WAIT):
        """One request. `form` (dict or list of pairs) goes url-encoded, `json_body` as JSON,
        `files` ({field: (filename, bytes, content type)}) with `form` as multipart."""
        h = {"Origin": ORIGIN, "Accept": "application/json, text/plain, */*"}
        if auth and self.token:
            h["Authorization"] = "Bearer " + self.token
        if self.cookie:
            h["Cookie"] = self.cookie
        data = None
        if files is not None:
            data, ctype = _multipart(form or {}, files)
            h["Content-Type"] = ctype
        elif json_body is not None:
            data = json.dumps(json_body).encode()
            h["Content-Type"] = "application/json"
        elif form is not None:
            data = urllib.parse.urlencode(form).encode()
            h["Content-Type"] = "application/x-www-form-urlencoded"
        h.update(headers or {})
        if self.forbidden:
            raise Failure("a request (%s %s) was made while %s" % (method, path, self.forbidden))
        req = urllib.request.Request(BASE + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                a = Answer(method, path, r.status, dict(r.headers.items()), r.read(), form or json_body)
        except urllib.error.HTTPError as e:
            a = Answer(method, path, e.code, dict(e.headers.items()), e.read(), form or json_body)
        self.history = (self.history + [a])[-10:]
        return a

    def no_requests(self, what):
        """A context in which any request fails the test: what happens in it happens without the
        web application asking."""
        app = self

        class Guard:
            def __enter__(self):
                app.forbidden = what

            def __exit__(self, *exc):
                app.forbidden = None

        return Guard()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, form=None, **kw):
        return self.request("POST", path, form=form, **kw)

    def put(self, path, form=None, **kw):
        return self.request("PUT", path, form=form, **kw)

    def delete(self, path, form=None, **kw):
        return self.request("DELETE", path, form=form, **kw)

    def expect(self, answer, status=200):
        """The answer's JSON when its status is `status`, else a Failure describing it."""
        if answer.status != status:
            raise Failure("expected %d" % status, answer.describe())
        return answer.json()

    def login(self, username, password, otp=None):
        """The token endpoint's password grant, signed as the web application; keeps the tokens."""
        form = {"grant_type": "password", "username": username, "password": password,
                "appid": self.app_id, "signature": self.signature}
        if otp:
            form["otp"] = otp
        a = self.request("POST", "/api/oauth/token", form=form, auth=False)
        if a.status == 200:
            j = a.json()
            self.token = j.get("access_token")
            self.refresh_token = j.get("refresh_token")
        return a


def _multipart(fields, files):
    boundary = "----kez" + uuid.uuid4().hex
    parts = []
    items = fields.items() if isinstance(fields, dict) else fields
    for k, v in items:
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % (boundary, k)).encode()
                     + str(v).encode() + b"\r\n")
    for k, (name, content, ctype) in files.items():
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                      "Content-Type: %s\r\n\r\n" % (boundary, k, name, ctype)).encode() + content + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


# ---------------------------------------------------------------------------------------------
# The push channel


class Push:
    """The websocket as the web application opens it, read on its own thread: every event
    (parsed JSON, or {"raw": text}) is kept in `events`; `cookie` is what the handshake set."""

    def __init__(self, cookie=None, origin=ORIGIN):
        self.cookie_in = cookie
        self.origin = origin
        self.cookie = None
        self.events = []
        self.closed = False
        self.cond = threading.Condition()
        self.loop = None
        self.ws = None
        self.thread = None

    def start(self, limit=LOADED_WAIT):
        ready = threading.Event()
        self.error = None

        async def run():
            headers = {}
            if self.cookie_in:
                headers["Cookie"] = self.cookie_in
            try:
                self.ws = await websockets.connect("ws://127.0.0.1:%d/websocket" % PORT, origin=self.origin,
                                                   extra_headers=headers, max_size=None, ping_interval=None)
            except Exception as e:  # noqa: BLE001 - reported to the caller
                self.error = e
                ready.set()
                return
            set_cookie = self.ws.response_headers.get("Set-Cookie")
            self.cookie = set_cookie.split(";")[0] if set_cookie else self.cookie_in
            ready.set()
            try:
                async for message in self.ws:
                    try:
                        event = json.loads(message)
                        if isinstance(event, str):  # an event sent as a JSON text
                            event = json.loads(event)
                    except ValueError:
                        event = {"raw": message}
                    if not isinstance(event, dict):
                        event = {"raw": message}
                    with self.cond:
                        self.events.append(event)
                        self.cond.notify_all()
            except websockets.ConnectionClosed:
                pass
            finally:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()

        def thread():
            self.loop = asyncio.new_event_loop()
            self.loop.run_until_complete(run())
            # The protocol's own closing tasks end before the loop does.
            pending = asyncio.all_tasks(self.loop)
            if pending:
                self.loop.run_until_complete(asyncio.wait(pending, timeout=5))
            self.loop.close()

        self.thread = threading.Thread(target=thread, daemon=True)
        self.thread.start()
        ready.wait(limit)
        if self.error or not ready.is_set():
            raise RuntimeError("websocket handshake failed: %s" % self.error)
        return self

    def stop(self):
        if self.ws and self.loop and not self.closed:
            try:
                asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop).result(10)
            except Exception:  # noqa: BLE001 - closing anyway
                pass
        if self.thread:
            self.thread.join(10)

    def of_type(self, kind):
        with self.cond:
            return [e for e in self.events if e.get("type") == kind]

    def mark(self):
        """A position in the event list: wait_for(..., since=mark) looks only at later events."""
        with self.cond:
            return len(self.events)

    def wait_for(self, match, limit=LOADED_WAIT, since=0):
        """The first event from `since` on for which match(event) holds, waiting up to `limit`
        seconds; None when none came."""
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                for e in self.events[since:]:
                    if match(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(min(left, 1))

    def wait_type(self, kind, limit=LOADED_WAIT, since=0):
        return self.wait_for(lambda e: e.get("type") == kind, limit, since)


# ---------------------------------------------------------------------------------------------
# Everything together


class Harness:
    """Dovecot (users a and b), the SMTP server delivering into it, the fake peers naming both as
    the servers of mail.test, the program trusting all of them, a push channel and a WebApp client
    carrying its cookie. `keep` leaves the temporary folder in place."""

    def __init__(self, build_dir, names=("a", "b"), keep=False, install_dir=None, max_mail_size=None):
        self.build_dir = os.path.abspath(build_dir)
        self.max_mail_size = max_mail_size
        # The installed program; by default build_dir/install.
        self.install_dir = install_dir
        self.names = names
        self.keep = keep
        self.root = None
        self.dovecot = self.smtp = self.peers = self.program = self.push = None
        self.app = WebApp()

    def start(self):
        self.root = tempfile.mkdtemp(prefix="kez-e2e-")
        # Dovecot's unprivileged processes pass through it.
        os.chmod(self.root, 0o711)
        try:
            self.dovecot = Dovecot(self.root, self.names, self.max_mail_size).start()
            self.smtp = SmtpServer(self.root, self.dovecot, self.names).start()
            self.peers = FakePeers(self.build_dir, os.path.join(self.root, "peers")).start()
            self.peers.serve_mail_domain(self.dovecot, self.smtp)
            self.program = Program(self.root, self.build_dir, self.peers, [self.dovecot.ca_file], self.install_dir)
            self.program.start()
            self.connect_push()
        except BaseException:
            self.stop()
            raise
        return self

    def connect_push(self):
        """A (new) push channel; the WebApp client takes the cookie its handshake set."""
        if self.push:
            self.push.stop()
        self.push = Push(self.app.cookie).start()
        self.app.cookie = self.push.cookie
        return self.push

    def stop(self):
        for step in (lambda: self.push and self.push.stop(), lambda: self.program and self.program.stop(),
                     lambda: self.smtp and self.smtp.stop(), lambda: self.dovecot and self.dovecot.stop(),
                     lambda: self.peers and self.peers.stop()):
            try:
                step()
            except Exception as e:  # noqa: BLE001 - stop the rest anyway
                print("stopping: %s" % e, file=sys.stderr)
        if self.root and not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def report_failure(self, step, e):
        """Prints a failed step: what showed it, the last requests and pushes, the program's log."""
        import traceback
        print("\nSTEP %s FAILED: %s" % (step, e), flush=True)
        ctx = getattr(e, "context", None)
        if ctx:
            print("request and answer:\n" + str(ctx))
        if not isinstance(e, Failure):
            traceback.print_exc()
        if self.app.history:
            print("last requests:\n" + "\n".join(a.describe(800) for a in self.app.history[-3:]))
        if self.push:
            print("push events: %s" % str([ev.get("type") for ev in self.push.events])[:1500])
        if self.program:
            print("program log (tail):\n" + self.program.log_tail(60))
            print("program stderr (tail):\n" + self.program.stderr()[-1500:])
        print("0 passed, 1 failed", flush=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def run_steps(steps, make_run, names=("a", "b"), after=None, max_mail_size=None, parts=None):
    """The command line of a script of steps: --build, --install, --keep, --only NAME (the first
    step and that one) and, with `parts`, --part NAME. The steps (name, fn(run)) run in order on
    one harness of the mail users `names` (their server storing no message over `max_mail_size`,
    when given) with the run `make_run(harness)`; `after(run)`, when given, ends what the run
    started once the harness has stopped. Returns 0 when all passed, else 1 after the failure
    report.

    `parts` ({part name: [step names]}) splits a long script into runs of their own: the first
    step (the log-in that every step builds on) and then the part's steps, in the script's order,
    each run on servers and a program of its own. Every step but the first belongs to exactly one
    part, so the parts together run every step."""
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    p.add_argument("--install", default=None, help="the installed program (default BUILD/install)")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder (and print it)")
    p.add_argument("--only", default=None, help="run the first step and this one only")
    if parts:
        placed = sorted(n for part in parts.values() for n in part)
        if placed != sorted(name for name, _ in steps[1:]):
            raise SystemExit("the parts do not hold every step but the first exactly once: %s" % placed)
        p.add_argument("--part", choices=sorted(parts), help="run the first step and this part's steps only")
    args = p.parse_args()
    chosen = parts[args.part] if parts and args.part else None
    h = Harness(args.build, names=names, keep=args.keep, install_dir=args.install, max_mail_size=max_mail_size)
    current = "start"
    r = None
    try:
        h.start()
        if args.keep:
            print("folder: " + h.root, flush=True)
        r = make_run(h)
        for n, (name, fn) in enumerate(steps):
            if args.only and n > 0 and name != args.only:
                continue
            if chosen is not None and n > 0 and name not in chosen:
                continue
            current = name
            t = time.monotonic()
            fn(r)
            print("step %-10s passed (%.1f s)" % (name, time.monotonic() - t), flush=True)
        print("1 passed, 0 failed", flush=True)
        return 0
    except Exception as e:  # noqa: BLE001 - reported with its context
        h.report_failure(current, e)
        return 1
    finally:
        h.stop()
        if r is not None and after is not None:
            after(r)
