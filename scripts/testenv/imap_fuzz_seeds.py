#!/usr/bin/env python3
"""Records what a real IMAP server answers to the commands the client sends, one seed file per
exchange, for the IMAP response fuzzer's corpus (tests/unit/imap/fuzz_seeds).

Usage: imap_fuzz_seeds.py PORT USER PASSWORD OUTDIR
Run against a throwaway Dovecot of scripts/testenv/dovecot.sh (plain port). The mailbox is
filled with messages made here: nested multiparts, a forwarded message, an envelope with groups
and odd addresses, non-ASCII mailbox names."""
import socket
import sys

PORT, USER, PASSWORD, OUT = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

NESTED = (
    "From: \"Doe, Jane\" <jane@example.org>\r\n"
    "To: friends: ann@example.org, \"Bob B.\" <bob@example.org>;, undisclosed-recipients:;\r\n"
    "Cc: =?utf-8?Q?J=C3=B6rg?= <joerg@example.org>, @odd, \"quoted@at\"@example.net, nohost\r\n"
    "Reply-To: <>\r\n"
    "Subject: =?utf-8?B?TmVzdGVkIOKAkyBwYXJ0cw==?=\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n"
    "Message-ID: <nested@example.org>\r\n"
    "In-Reply-To: <parent@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
    "--o\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe\r\n"
    "--a\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
    "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p><img src=\"cid:logo\"></p>\r\n"
    "--r\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
    "--r--\r\n--a--\r\n"
    "--o\r\nContent-Type: application/pdf; name*=utf-8''Gr%C3%BC%C3%9Fe.pdf\r\n"
    "Content-Disposition: attachment; filename*0*=utf-8''Gr%C3%BC; filename*1=\"sse.pdf\"; size=8\r\n"
    "Content-Language: de, en\r\nContent-Location: http://example.org/x.pdf\r\nContent-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
    "--o\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fw.eml\"\r\n\r\n"
    "From: Inner <inner@example.org>\r\nSubject: inner\r\nMessage-ID: <inner@example.org>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n"
    "--s\r\nContent-Type: text/plain\r\n\r\nsigned\r\n"
    "--s\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n"
    "-----BEGIN PGP SIGNATURE-----\r\n\r\nwsBc\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n"
    "--o\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
    "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
    "--e\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n"
    "-----BEGIN PGP MESSAGE-----\r\n\r\nwcBM\r\n-----END PGP MESSAGE-----\r\n--e--\r\n"
    "--o--\r\n"
)
PLAIN = ("From: plain@example.org\r\nSubject: plain \"quoted\" \\ text\r\nMessage-ID: <plain@example.org>\r\n\r\n"
         + "line of body text\r\n" * 40)


class Conn:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", PORT))
        self.buf = b""
        self.n = 0
        self.greeting = self.until(b"\r\n")

    def until(self, marker):
        while marker not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise SystemExit("connection closed")
            self.buf += chunk
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def cmd(self, text, literal=None):
        self.n += 1
        tag = b"s%d" % self.n
        if literal is None:
            self.s.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            data = literal.encode()
            self.s.sendall(tag + b" " + text.encode() + b" {%d}\r\n" % len(data))
            self.until(b"\r\n")  # continuation
            self.s.sendall(data + b"\r\n")
        out = b""
        while True:
            line = self.line()
            if line.startswith(tag + b" "):
                return out + b"A001 " + line[len(tag) + 1:]
            out += line

    # One response line with the literals inside it.
    def line(self):
        out = b""
        while True:
            part = self.until(b"\r\n")
            out += part
            body = part[:-2]
            if body.endswith(b"}") and b"{" in body:
                size = body[body.rindex(b"{") + 1:-1].rstrip(b"+")
                if size.isdigit():
                    n = int(size)
                    while len(self.buf) < n:
                        chunk = self.s.recv(65536)
                        if not chunk:
                            raise SystemExit("connection closed")
                        self.buf += chunk
                    out += self.buf[:n]
                    self.buf = self.buf[n:]
                    continue
            return out


def save(name, data):
    with open(f"{OUT}/{name}", "wb") as f:
        f.write(data)


c = Conn()
save("greeting", c.greeting)
c.cmd(f"LOGIN {USER} {PASSWORD}")
save("capability", c.cmd("CAPABILITY"))
for box in ["Projekte", "Projekte/&ANw-bersicht", "Projekte/&ANw-bersicht/&ZeVnLIqe-", "with space"]:
    c.cmd(f'CREATE "{box}"')
save("list", c.cmd('LIST "" "*"'))
save("list_extended", c.cmd('LIST (SPECIAL-USE) "" "*" RETURN (CHILDREN)'))
save("status", c.cmd('STATUS "Projekte/&ANw-bersicht" (MESSAGES UIDNEXT UIDVALIDITY UNSEEN RECENT)'))
save("append_nested", c.cmd('APPEND INBOX (\\Seen $Forwarded) "14-Dec-2026 10:00:00 +0100"', NESTED))
c.cmd('APPEND INBOX ()', PLAIN)
save("select", c.cmd("SELECT INBOX"))
save("examine", c.cmd('EXAMINE "Projekte/&ANw-bersicht"'))
c.cmd("SELECT INBOX")
save("uid_search", c.cmd("UID SEARCH NOT DELETED"))
save("fetch_envelope_structure", c.cmd("UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)"))
save("fetch_body_structure_short", c.cmd("FETCH 1 (BODY)"))
save("fetch_header_literal", c.cmd("UID FETCH 1 (ENVELOPE UID FLAGS BODYSTRUCTURE BODY.PEEK[HEADER])"))
save("fetch_full_literal", c.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[])"))
save("fetch_partial", c.cmd("UID FETCH 1:* (UID BODY.PEEK[]<0.100> BODY.PEEK[TEXT]<20.50> BODY.PEEK[1.2.1])"))
save("fetch_header_fields", c.cmd("FETCH 1:2 (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)] BODY.PEEK[1.MIME])"))
save("store_flags", c.cmd("UID STORE 2 +FLAGS (\\Flagged \\Deleted)"))
save("expunge", c.cmd("EXPUNGE"))
save("no_answer", c.cmd('SELECT "does not exist"'))
save("bad_answer", c.cmd("FETCH"))
save("logout", c.cmd("LOGOUT"))
