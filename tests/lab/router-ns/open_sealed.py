#!/usr/bin/env python3
"""Opens what vexa-core seals, written from the storage format alone (it shares
no code with the program): a test's independent reader of sealed values and files.

  open_sealed.py values SEED_FILE TOKEN OPTION STORED [OPTION STORED ...]
      -> one line per value, its plain text (values hold no newlines)
  open_sealed.py file PATH TOKEN   -> the plain file (seed next to PATH)

Keys: SHA-256 of "VEXA1987", NUL, purpose, NUL, context, NUL, seed in base64.
Sealed blob: 12-byte nonce, AES-256-GCM ciphertext and tag, no associated data.
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def seed_b64(path):
    raw = base64.b64decode(open(path, "rb").read().strip(), validate=True)
    if len(raw) != 32:
        sys.exit("seed is not 32 bytes")
    return base64.b64encode(raw)


def key(seed, purpose, context):
    return hashlib.sha256(b"VEXA1987\0" + purpose.encode() + b"\0" + context.encode() + b"\0" + seed).digest()


def open_blob(k, blob):
    return AESGCM(k).decrypt(blob[:12], blob[12:], None)


def main():
    if sys.argv[1] == "values":
        seed = seed_b64(sys.argv[2])
        token = sys.argv[3]
        rest = sys.argv[4:]
        prefix = "VEXAUCIv1:"
        for option, stored in zip(rest[0::2], rest[1::2]):
            if not stored.startswith(prefix):
                sys.exit(option + " is not a sealed value")
            blob = base64.b64decode(stored[len(prefix):], validate=True)
            # the token itself is sealed under the bootstrap key, the rest under their token keys
            k = key(seed, "uci-token", "") if option == "token" else key(seed, "uci-" + option, token)
            sys.stdout.buffer.write(open_blob(k, blob) + b"\n")
    elif sys.argv[1] == "file":
        path, token = sys.argv[2:4]
        data = open(path, "rb").read().strip()
        prefix = b"VEXACFGv1:"
        if not data.startswith(prefix):
            sys.exit("not a sealed file")
        seed = seed_b64(os.path.join(os.path.dirname(path), ".local.key"))
        sys.stdout.buffer.write(open_blob(key(seed, "config", token), base64.b64decode(data[len(prefix):], validate=True)))
    else:
        sys.exit(__doc__)


main()
