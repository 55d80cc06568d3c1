"""The message files below the program's mail folder against the store's rows: every file there
belongs to a stored row, every file a stored row names exists, and no message is marked
downloaded without its body. Used by the end-to-end test
and the fault soak once their work is done.

    /usr/bin/python3 tests/e2e/mail_files.py DATABASE MAIL_FOLDER    (exit 1 on a mismatch)
"""
import os
import sqlite3
import sys

# Every column that names a file the program wrote: message bodies and parts, attachments (also
# the decrypted parts of opened protected mail), outbox request files and signature images.
FILE_COLUMNS = (
    ("kez_email_data", "encrypted_data_file_name"),
    ("kez_email_data", "password_data_file_name"),
    ("kez_email_data", "signature_data_file_name"),
    ("kez_email_data", "plain_text_message_file_name"),
    ("kez_email_data", "html_message_file_name"),
    ("email_attachment", "attachment_path"),
    ("email_meta", "request_data_file_path"),
    ("signature_attachment", "attachment_path"),
)


def named_files(db_path):
    """Absolute path -> "table.column" of every file a stored row names. A row of a message whose
    body is not fetched yet holds a bare marker ("encrypted.asc"), not a path: it names no file."""
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        db.execute("PRAGMA busy_timeout=30000")
        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        named = {}
        for table, column in FILE_COLUMNS:
            if table not in tables:
                continue
            for (path,) in db.execute("SELECT %s FROM %s WHERE COALESCE(%s, '') <> ''" % (column, table, column)):
                if os.path.isabs(path):
                    named[os.path.normpath(path)] = table + "." + column
        return named
    finally:
        db.close()


def downloaded_without_body(db_path):
    """Messages marked downloaded that have no body: a content record marked downloaded that names
    no body file (no text, HTML or encrypted part) and lists no attachment, and a copy marked
    downloaded whose content record is missing or not downloaded. A message whose files could not
    be written must stay pending instead."""
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        db.execute("PRAGMA busy_timeout=30000")
        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if not {"kez_email_data", "email", "email_attachment"} <= tables:
            return []
        out = []
        for (message_id,) in db.execute(
                "SELECT d.message_id FROM kez_email_data d WHERE d.is_downloaded = 1 "
                "AND COALESCE(d.plain_text_message_file_name, '') = '' AND COALESCE(d.html_message_file_name, '') = '' "
                "AND COALESCE(d.encrypted_data_file_name, '') = '' AND NOT EXISTS (SELECT 1 FROM email_attachment a "
                "WHERE a.message_id = d.message_id AND COALESCE(a.attachment_path, '') <> '')"):
            out.append("record %s" % message_id)
        for (message_id,) in db.execute(
                "SELECT e.message_id FROM email e WHERE e.is_downloaded = 1 AND COALESCE(e.unique_identifier, '') <> '' "
                "AND NOT EXISTS (SELECT 1 FROM kez_email_data d WHERE d.email_account_id = e.email_account_id "
                "AND d.message_id = e.message_id AND d.is_downloaded = 1)"):
            out.append("copy %s" % message_id)
        return sorted(out)
    finally:
        db.close()


def files_below(folder):
    """Every regular file below `folder` (none when it does not exist)."""
    out = []
    for top, _, names in os.walk(folder):
        out.extend(os.path.normpath(os.path.join(top, n)) for n in names)
    return out


def mismatches(db_path, mail_folder):
    """Plain sentences, one per kind of mismatch; an empty list when files and rows agree."""
    named = named_files(db_path)
    on_disk = files_below(mail_folder)
    unnamed = sorted(p for p in on_disk if p not in named)
    missing = sorted("%s (%s)" % (p, what) for p, what in named.items() if not os.path.isfile(p))
    problems = []
    if unnamed:
        problems.append("%d file(s) below the mail folder that no stored row names, e.g. %s"
                        % (len(unnamed), unnamed[:5]))
    if missing:
        problems.append("%d file(s) named by a stored row that do not exist, e.g. %s" % (len(missing), missing[:5]))
    empty = downloaded_without_body(db_path)
    if empty:
        problems.append("%d message(s) marked downloaded without a body file, e.g. %s" % (len(empty), empty[:5]))
    return problems


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    found = mismatches(sys.argv[1], sys.argv[2])
    print("\n".join(found) or "files and rows agree")
    sys.exit(1 if found else 0)
