"""The invariants a fault soak ends with, read from the peers' own records: the IMAP server's
mailboxes (doveadm), the store's SQLite file, and the SMTP test server's spool.

Every check returns a list of violations (plain sentences); an empty list means it held.
"""
import collections
import email
import email.header
import email.policy
import glob
import json
import os
import sqlite3
import subprocess


def server_messages(doveadm_conf, user):
    """(mailbox, Message-ID) -> how many messages the user has on the IMAP server with it.
    Messages marked \\Deleted (a move or removal whose expunge is still due) do not count."""
    out = subprocess.run(
        ["doveadm", "-c", doveadm_conf, "-f", "tab", "fetch", "-u", user, "mailbox uid flags hdr.message-id", "all"],
        check=True, capture_output=True, text=True).stdout
    counts = collections.Counter()
    for line in out.splitlines()[1:]:  # the first line names the columns
        parts = line.split("\t")
        if len(parts) < 4 or not parts[1].strip().isdigit() or "\\Deleted" in parts[2]:
            continue
        counts[(parts[0], _bare_id(parts[3]))] += 1
    return counts


def check_server_duplicates(server):
    """A message is live on the server once: the same Message-ID live twice (in one folder or in
    two) is a move that copied it without removing it from where it was."""
    where = collections.defaultdict(list)
    for (mailbox, mid), n in server.items():
        if mid:
            where[mid].extend([mailbox] * n)
    problems = []
    _note(problems, sorted((mid, places) for mid, places in where.items() if len(places) > 1),
          "message(s) live more than once on the server")
    return problems


def stored_copies(db_path, account):
    """(identifier, folder full name, Message-ID) of every stored copy that store_messages
    counts."""
    with _open(db_path) as db:
        rows = db.execute(
            "SELECT e.identifier, f.full_name, e.message_id FROM email e JOIN folder f ON f.id = e.folder_id "
            "WHERE e.email_account_id = ? AND COALESCE(e.is_local, 0) = 0 AND COALESCE(e.is_deleted, 0) = 0 "
            "AND e.id NOT IN "
            "(SELECT email_id FROM email_meta WHERE COALESCE(status, '') <> 'imap')", (account,)).fetchall()
    return [(ident, folder, _bare_id(mid or "")) for ident, folder, mid in rows]


def check_bodies(app, account, copies, expected=None):
    """Every stored copy opens through GET /api/emails/:id with its body: 200 and a
    "detailed_content" that is not empty (holding expected(Message-ID) when that gives a text).
    `app` is a harness.WebApp."""
    empty, failed = [], []
    for ident, folder, mid in copies:
        a = app.get("/api/emails/%s?email_account_id=%s" % (ident, account), timeout=120)
        j = a.json() if a.status == 200 else None
        view = (j.get("email") if isinstance(j, dict) and isinstance(j.get("email"), dict) else j) or {}
        if a.status != 200 or not isinstance(view, dict):
            failed.append((folder, mid, a.status))
            continue
        content = view.get("detailed_content") or ""
        want = expected(mid) if expected else None
        if not content.strip() or (want and want not in content):
            empty.append((folder, mid))
    problems = []
    _note(problems, failed, "stored message(s) that do not open")
    _note(problems, empty, "stored message(s) that open without their body")
    return problems


def _bare_id(message_id):
    return message_id.strip().strip("<>")


def _open(db_path):
    # Read-only and without creating a journal: the program may still run on the same file.
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    db.execute("PRAGMA busy_timeout=30000")
    return db


def account_id(db_path, address):
    with _open(db_path) as db:
        row = db.execute("SELECT id FROM email_account WHERE email_account_email = ?", (address,)).fetchone()
    return row[0] if row else None


def store_messages(db_path, account):
    """(folder full name, Message-ID) -> how many message rows the store holds for it, outbox
    records that are not on a server yet and rows of messages marked deleted left out (as the
    server side leaves out \\Deleted messages)."""
    return collections.Counter((folder, mid) for _, folder, mid in stored_copies(db_path, account))


def _note(problems, items, what):
    """Adds "N <what>, e.g. <first five>" to `problems` when `items` holds any."""
    if items:
        problems.append("%d %s, e.g. %s" % (len(items), what, items[:5]))


def check_store_matches_server(server, store):
    """Every server message is stored exactly once, and the store holds nothing the server has
    not (the same Message-ID in one folder counts as often as it is there)."""
    problems = []
    missing = sorted(k for k, n in server.items() if store.get(k, 0) < n)
    doubled = sorted(k for k, n in store.items() if n > server.get(k, 0) and server.get(k, 0) > 0)
    stale = sorted(k for k in store if server.get(k, 0) == 0)
    _note(problems, missing, "server message(s) not in the store")
    _note(problems, doubled, "server message(s) stored more than once")
    _note(problems, stale, "stored message(s) not on the server")
    return problems


def delivered_subjects(spool):
    """Subject -> how many times the SMTP server took a message with it."""
    counts = collections.Counter()
    for meta in glob.glob(os.path.join(spool, "*.json")):
        eml = meta[:-len(".json")] + ".eml"
        if not os.path.exists(eml):
            continue
        with open(eml, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        counts[str(msg.get("Subject", ""))] += 1
    return counts


def check_deliveries(accepted, unanswered, delivered, prefix):
    """`accepted`: subjects whose send request was answered 201; `unanswered`: subjects whose
    request ended without an answer (the program was killed under it), so either outcome is
    right for them as long as it is at most one delivery. Delivered subjects starting with
    `prefix` that were never asked for are reported too."""
    problems = []
    lost = sorted(s for s in accepted if delivered.get(s, 0) == 0)
    doubled = sorted(s for s, n in delivered.items() if s.startswith(prefix) and n > 1)
    unknown = sorted(s for s in delivered if s.startswith(prefix) and s not in accepted and s not in unanswered)
    _note(problems, lost, "accepted send(s) never delivered")
    _note(problems, doubled, "send(s) delivered more than once")
    _note(problems, unknown, "delivered message(s) nobody sent")
    return problems


def unfinished_outbox(db_path):
    """(email id, status, state, subject) of every outbox record not finished."""
    with _open(db_path) as db:
        return db.execute(
            "SELECT m.email_id, m.status, m.state, COALESCE(e.subject, '') FROM email_meta m "
            "LEFT JOIN email e ON e.id = m.email_id WHERE COALESCE(m.status, '') <> 'imap' "
            "OR COALESCE(m.state, '') <> 'imap'").fetchall()


def stored_subjects(db_path, prefix):
    """Subjects starting with `prefix` that have a row in the store (any folder)."""
    with _open(db_path) as db:
        rows = db.execute("SELECT DISTINCT subject FROM email WHERE subject LIKE ? ESCAPE '\\'",
                          (prefix.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%",)).fetchall()
    return {r[0] for r in rows}


def integrity(db_path):
    """The answer of PRAGMA integrity_check ("ok" when the file is sound)."""
    db = sqlite3.connect(db_path, timeout=30)
    try:
        rows = db.execute("PRAGMA integrity_check").fetchall()
    finally:
        db.close()
    return "; ".join(str(r[0]) for r in rows)


def rss_kib(pid):
    """VmRSS of a running process in KiB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


def dump(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f, indent=2, sort_keys=True, default=str)
