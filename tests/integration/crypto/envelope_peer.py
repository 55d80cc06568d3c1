#!/usr/bin/python3
# Independent envelope implementation for interoperability tests: argon2-cffi and cryptography.
# seal PASSWORD < plaintext > armored ; open PASSWORD < armored > plaintext
import base64, os, sys
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

VERSION = b"kestrune-envelope/v1\n"

def key(password, salt):
    return hash_secret_raw(password, salt, time_cost=1, memory_cost=65536, parallelism=4, hash_len=32, type=Type.ID)

def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF

def seal(password, plain):
    salt, nonce = os.urandom(16), os.urandom(12)
    env = VERSION + base64.b64encode(salt).rstrip(b"=") + b"\n" + nonce + ChaCha20Poly1305(key(password, salt)).encrypt(nonce, plain, None)
    b64 = base64.b64encode(env)
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    crc = base64.b64encode(crc24(env).to_bytes(3, "big"))
    return b"-----BEGIN KEZ MESSAGE-----\n\n" + b"\n".join(lines) + b"\n=" + crc + b"\n-----END KEZ MESSAGE-----"

def open_(password, armored):
    lines = armored.decode().split("\n")
    body = [l for l in lines[2:] if not l.startswith("-----") and not l.startswith("=")]
    crc_line = [l for l in lines if l.startswith("=")][0]
    env = base64.b64decode("".join(body))
    assert base64.b64decode(crc_line[1:]) == crc24(env).to_bytes(3, "big"), "checksum"
    assert env.startswith(VERSION), "version"
    rest = env[len(VERSION):]
    salt_line, rest = rest.split(b"\n", 1)
    salt = base64.b64decode(salt_line + b"==")
    return ChaCha20Poly1305(key(password, salt)).decrypt(rest[:12], rest[12:], None)

if __name__ == "__main__":
    mode, password = sys.argv[1], sys.argv[2].encode()
    data = sys.stdin.buffer.read()
    sys.stdout.buffer.write(seal(password, data) if mode == "seal" else open_(password, data))
