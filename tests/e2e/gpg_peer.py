"""A mail correspondent with a GnuPG home of its own: makes PGP/MIME messages (encrypted and
signed, or signed only) and opens the ones it receives (decrypt, verify, list attachments)."""
import email
import email.header
import email.policy
import os
import re
import shutil
import subprocess
import tempfile
import uuid


def crlf(data):
    """Canonical line ends (CRLF) for bytes with LF or CRLF line ends."""
    return re.sub(rb"\r?\n", b"\r\n", data)


class Opened:
    """What a received message turned out to be."""

    def __init__(self):
        self.encrypted = False
        self.signed = False
        self.good_signature = False
        self.signer = None  # fingerprint of a good signature
        self.clear = b""  # the protected MIME entity (clear text)
        self.texts = []  # decoded text parts of the clear entity
        self.attachments = {}  # file name -> bytes
        self.gpg_status = ""

    def __repr__(self):
        return "<Opened encrypted=%s signed=%s good=%s signer=%s attachments=%s>" % (
            self.encrypted, self.signed, self.good_signature, self.signer, sorted(self.attachments))


class GpgPeer:
    def __init__(self, root, name, email_address, passphrase=""):
        self.name = name
        self.email = email_address
        self.passphrase = passphrase
        self.home = tempfile.mkdtemp(prefix="gpg-%s-" % name.lower().replace(" ", "-"), dir=root)
        os.chmod(self.home, 0o700)
        self.fingerprint = None
        self._secret = None

    def gpg(self, *args, input=None, check=True):
        cmd = ["gpg", "--homedir", self.home, "--batch", "--yes", "--no-tty", "--pinentry-mode", "loopback",
               "--trust-model", "always", *args]
        r = subprocess.run(cmd, input=input, capture_output=True)
        if check and r.returncode != 0:
            raise RuntimeError("gpg %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r

    def generate(self):
        self.gpg("--passphrase", self.passphrase, "--quick-gen-key", "%s <%s>" % (self.name, self.email),
                 "rsa2048", "default", "never")
        out = self.gpg("--with-colons", "--list-secret-keys", self.email).stdout.decode()
        self.fingerprint = next(line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:"))
        # A primary key made with a named algorithm signs only: an encryption subkey beside it.
        self.gpg("--passphrase", self.passphrase, "--quick-add-key", self.fingerprint, "rsa2048", "encr", "never")
        return self

    def public_key(self):
        return self.gpg("--armor", "--export", self.email).stdout.decode()

    def secret_key(self):
        """The armored secret key file, exported once: gpg protects every export afresh, and a
        user who brings his key again brings the same file."""
        if not self._secret:
            self._secret = self.gpg("--passphrase", self.passphrase, "--armor", "--export-secret-keys",
                                    self.email).stdout.decode()
        return self._secret

    def import_key(self, armored):
        self.gpg("--import", input=armored.encode() if isinstance(armored, str) else armored)

    def stop(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- making messages

    def _signing_args(self):
        return ["--local-user", self.fingerprint, "--passphrase", self.passphrase]

    def encrypt_sign(self, headers, entity, recipients):
        """A PGP/MIME (RFC 3156) message: `entity` (bytes of a MIME entity) encrypted to the
        fingerprints `recipients` and signed by this peer; `headers` the outer header lines."""
        armored = self.gpg("--armor", "--encrypt", "--sign", *self._signing_args(),
                           *sum((["--recipient", r] for r in recipients), []), input=crlf(entity)).stdout
        b = "enc-" + uuid.uuid4().hex
        body = ("This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n"
                "--%s\r\nContent-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version "
                "identification\r\n\r\nVersion: 1\r\n\r\n"
                "--%s\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                "Content-Description: OpenPGP encrypted message\r\nContent-Disposition: inline; "
                "filename=\"encrypted.asc\"\r\n\r\n" % (b, b)).encode() + crlf(armored) + ("\r\n--%s--\r\n" % b).encode()
        return _head(headers, 'multipart/encrypted; protocol="application/pgp-encrypted"; boundary="%s"' % b) + body

    def sign(self, headers, entity):
        """A PGP/MIME signed message: `entity` and its detached signature."""
        entity = crlf(entity)
        signature = self.gpg("--armor", "--detach-sign", "--digest-algo", "SHA256", *self._signing_args(),
                             input=entity).stdout
        b = "sig-" + uuid.uuid4().hex
        body = ("This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n--%s\r\n" % b).encode() + entity + (
            "\r\n--%s\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
            "Content-Description: OpenPGP digital signature\r\nContent-Disposition: attachment; "
            "filename=\"signature.asc\"\r\n\r\n" % b).encode() + crlf(signature) + ("\r\n--%s--\r\n" % b).encode()
        return _head(headers, 'multipart/signed; micalg=pgp-sha256; protocol="application/pgp-signature"; '
                              'boundary="%s"' % b) + body

    def sign_attached(self, headers, text):
        """A signed message in the program's own form: a text part and, as the attachment
        "signature.asc", a detached text-mode signature over that part's body."""
        body = text.encode()
        signature = self.gpg("--armor", "--textmode", "--detach-sign", "--digest-algo", "SHA256",
                             *self._signing_args(), input=body).stdout
        b = "mix-" + uuid.uuid4().hex
        out = ("--%s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
               % b).encode() + body + ("\r\n--%s\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
                                       "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n"
                                       % b).encode() + crlf(signature) + ("\r\n--%s--\r\n" % b).encode()
        return _head(headers, 'multipart/mixed; boundary="%s"' % b) + out

    # ---- opening messages

    def open(self, raw):
        """Decrypts and verifies a received message (PGP/MIME, or an armored block in its body)."""
        raw = crlf(raw)
        out = Opened()
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        ctype = msg.get_content_type()
        if ctype == "multipart/encrypted" or b"-----BEGIN PGP MESSAGE-----" in raw:
            out.encrypted = True
            block = _armored(raw, b"MESSAGE")
            r = self.gpg("--status-fd", "2", "--passphrase", self.passphrase, "--decrypt", input=block, check=False)
            out.gpg_status = r.stderr.decode(errors="replace")
            if r.returncode != 0 and "DECRYPTION_OKAY" not in out.gpg_status:
                raise RuntimeError("cannot decrypt: " + out.gpg_status)
            out.clear = crlf(r.stdout)
            _signature(out, out.gpg_status)
            inner = email.message_from_bytes(out.clear, policy=email.policy.compat32)
            if inner.get_content_type() == "multipart/signed":
                self._verify_signed(out.clear, inner, out)
        elif ctype == "multipart/signed":
            out.clear = raw
            self._verify_signed(raw, msg, out)
        else:
            out.clear = raw
            self._verify_attached(msg, out)
        _collect(email.message_from_bytes(out.clear, policy=email.policy.compat32), out)
        return out

    def _verify_attached(self, msg, out):
        """The program's own signed form: its application/pgp-signature part over the body of the
        text part, as sent (transfer-encoded) or decoded, with either line end."""
        sig = text = None
        for part in msg.walk():
            # The signature part is the one typed as such; a part only named "signature.asc" may
            # be a file of the sender's.
            if part.get_content_type() == "application/pgp-signature":
                sig = part.get_payload(decode=True)
            elif part.get_content_type() == "text/plain" and text is None:
                text = part
        if sig is None or text is None:
            return
        out.signed = True
        sent = text.get_payload(decode=False)
        sent = sent.encode() if isinstance(sent, str) else sent
        candidates = [sent, text.get_payload(decode=True) or b""]
        with tempfile.NamedTemporaryFile(dir=self.home, suffix=".asc", delete=False) as f:
            f.write(sig)
            sig_file = f.name
        for c in candidates:
            for variant in (c, crlf(c), c.replace(b"\r\n", b"\n")):
                with tempfile.NamedTemporaryFile(dir=self.home, suffix=".txt", delete=False) as f:
                    f.write(variant)
                    data_file = f.name
                r = self.gpg("--status-fd", "2", "--verify", sig_file, data_file, check=False)
                status = r.stderr.decode(errors="replace")
                out.gpg_status += status
                if "GOODSIG" in status:
                    _signature(out, status)
                    return

    def _verify_signed(self, raw, msg, out):
        boundary = msg.get_boundary().encode()
        body = raw[raw.index(b"\r\n\r\n") + 4:]
        parts = re.split(rb"(?:^|\r\n)--" + re.escape(boundary) + rb"(?:--)?[ \t]*\r\n", body)
        # parts: preamble, signed entity, signature part, epilogue
        signed_entity, sig_part = parts[1], parts[2]
        sig = _armored(sig_part, b"SIGNATURE")
        with tempfile.NamedTemporaryFile(dir=self.home, suffix=".asc", delete=False) as f:
            f.write(sig)
            sig_file = f.name
        with tempfile.NamedTemporaryFile(dir=self.home, suffix=".eml", delete=False) as f:
            f.write(signed_entity)
            data_file = f.name
        r = self.gpg("--status-fd", "2", "--verify", sig_file, data_file, check=False)
        out.gpg_status += r.stderr.decode(errors="replace")
        _signature(out, r.stderr.decode(errors="replace"))
        out.clear = signed_entity


def _head(headers, content_type):
    lines = ["%s: %s" % (k, v) for k, v in headers]
    lines += ["MIME-Version: 1.0", "Content-Type: " + content_type]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def _armored(data, kind):
    begin = data.find(b"-----BEGIN PGP " + kind + b"-----")
    end_marker = b"-----END PGP " + kind + b"-----"
    end = data.find(end_marker)
    if begin < 0 or end < 0:
        raise RuntimeError("no armored PGP %s" % kind.decode())
    return data[begin:end + len(end_marker)] + b"\r\n"


def _signature(out, status):
    if "GOODSIG" in status or "BADSIG" in status or "ERRSIG" in status:
        out.signed = True
    m = re.search(r"VALIDSIG ([0-9A-F]{40})", status)
    if m and "GOODSIG" in status:
        out.good_signature = True
        out.signer = m.group(1)


def _file_name(part):
    name = part.get_filename()
    if name and "=?" in name:
        # An encoded word inside the quoted file name, as many mailers write and read it.
        name = str(email.header.make_header(email.header.decode_header(name)))
    return name


def _collect(msg, out):
    for part in msg.walk():
        if part.is_multipart():
            continue
        name = _file_name(part)
        data = part.get_payload(decode=True) or b""
        if name and part.get_content_type() not in ("application/pgp-signature",):
            out.attachments[name] = data
        elif part.get_content_maintype() == "text":
            out.texts.append(data.decode(part.get_content_charset() or "utf-8", errors="replace"))
