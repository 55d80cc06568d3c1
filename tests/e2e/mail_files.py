"""The message files below the program's mail folder against the store's rows: every file there
belongs to a stored row, and every file a stored row names exists. Used by the end-to-end test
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
    return problems


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    found = mismatches(sys.argv[1], sys.argv[2])
    print("\n".join(found) or "files and rows agree")
    sys.exit(1 if found else 0)
