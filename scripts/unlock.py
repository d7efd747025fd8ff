#!/usr/bin/python3
"""Opens or writes a locked post's text outside the browser.

    scripts/unlock.py [--passphrase-fd N] < envelope.txt > text.txt
    scripts/unlock.py --lock [--passphrase-fd N] < text.txt > envelope.txt

Reads an envelope on standard input and prints the text it holds; --lock reads
a text and prints its envelope. The passphrase is asked for on the terminal, or
read from descriptor N up to its first line break. Needs python3-cryptography.

Exit codes: 0 done, 1 the passphrase does not open the envelope (wrong, or the
envelope was changed), 2 bad usage, 3 the input is not a well-formed envelope
(or, with --lock, not UTF-8).
"""

import argparse
import base64
import getpass
import os
import re
import sys
import unicodedata

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

FORMAT_LINE = "--quillary-lock-v1--"
ITERATIONS = 600000
MIN_ITERATIONS, MAX_ITERATIONS = 100000, 10000000
LINE_WIDTH = 64
SALT_BYTES, NONCE_BYTES, TAG_BYTES = 16, 12, 16

WRONG_PASSPHRASE, USAGE, MALFORMED = 1, 2, 3


class Malformed(Exception):
    pass


def encode64(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def decode64(text, what):
    """The bytes of canonical, unpadded base64url."""
    if not re.fullmatch(r"[A-Za-z0-9_-]*", text) or len(text) % 4 == 1:
        raise Malformed(f"the {what} is not base64url")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if encode64(data) != text:
        raise Malformed(f"the {what} is not base64url")
    return data


def field(lines, number, name):
    prefix = f"{name}: "
    if len(lines) < number or not lines[number - 1].startswith(prefix):
        raise Malformed(f'line {number} should start with "{prefix}"')
    return lines[number - 1][len(prefix):]


def bytes_field(lines, number, name, length):
    data = decode64(field(lines, number, name), f"{name} on line {number}")
    if len(data) != length:
        raise Malformed(f"the {name} must be {length} bytes, not {len(data)}")
    return data


def parse_envelope(text):
    """(iterations, salt, nonce, ciphertext with tag), or raises Malformed."""
    lines = [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]
    if len(lines) > 1 and lines[-1] == "":
        lines.pop()
    version = re.fullmatch(r"--quillary-lock-v([0-9]+)--", lines[0])
    if not version:
        raise Malformed(f"the first line is not {FORMAT_LINE}")
    if version.group(1) != "1":
        raise Malformed(f"it is written in version {version.group(1)} of the format; this script reads version 1")
    count = field(lines, 2, "iterations")
    if not re.fullmatch(r"[1-9][0-9]{0,9}", count) or not MIN_ITERATIONS <= int(count) <= MAX_ITERATIONS:
        raise Malformed(f'the iteration count "{count}" is not a number from {MIN_ITERATIONS} to {MAX_ITERATIONS}')
    salt = bytes_field(lines, 3, "salt", SALT_BYTES)
    nonce = bytes_field(lines, 4, "nonce", NONCE_BYTES)
    body = lines[4:]
    for i, line in enumerate(body):
        last = i == len(body) - 1
        if (not 0 < len(line) <= LINE_WIDTH) if last else len(line) != LINE_WIDTH:
            width = f"from 1 to {LINE_WIDTH}" if last else str(LINE_WIDTH)
            raise Malformed(f"ciphertext line {i + 5} is not {width} characters long")
    data = decode64("".join(body), "ciphertext")
    if len(data) < TAG_BYTES:
        raise Malformed(f"the ciphertext is too short to hold its {TAG_BYTES}-byte tag")
    return int(count), salt, nonce, data


def derive_key(passphrase, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(unicodedata.normalize("NFC", passphrase).encode("utf-8"))


def lock(text, passphrase):
    salt, nonce = os.urandom(SALT_BYTES), os.urandom(NONCE_BYTES)
    data = AESGCM(derive_key(passphrase, salt, ITERATIONS)).encrypt(nonce, text.encode("utf-8"), None)
    body = encode64(data)
    lines = [FORMAT_LINE, f"iterations: {ITERATIONS}", f"salt: {encode64(salt)}", f"nonce: {encode64(nonce)}"]
    lines += [body[i:i + LINE_WIDTH] for i in range(0, len(body), LINE_WIDTH)]
    return "\n".join(lines) + "\n"


def unlock(envelope, passphrase):
    iterations, salt, nonce, data = parse_envelope(envelope)
    plain = AESGCM(derive_key(passphrase, salt, iterations)).decrypt(nonce, data, None)
    return plain.decode("utf-8")


def read_passphrase(fd, confirm):
    if fd is not None:
        with os.fdopen(fd, "r", encoding="utf-8", closefd=False) as source:
            line = source.readline()
        return line[:-1] if line.endswith("\n") else line
    passphrase = getpass.getpass("Passphrase: ")
    if confirm and getpass.getpass("Passphrase again: ") != passphrase:
        fail(USAGE, "the two passphrases differ")
    return passphrase


def fail(code, message):
    print(f"unlock.py: {message}", file=sys.stderr)
    sys.exit(code)


def main():
    parser = argparse.ArgumentParser(description="Opens a locked post's envelope, or with --lock writes one.")
    parser.add_argument("--lock", action="store_true", help="read a text and print its envelope")
    parser.add_argument("--passphrase-fd", type=int, metavar="N", help="read the passphrase from descriptor N")
    args = parser.parse_args()

    try:
        given = sys.stdin.buffer.read().decode("utf-8")
    except UnicodeDecodeError:
        fail(MALFORMED, "the input is not UTF-8")
    if not args.lock:
        # A malformed envelope is told before the passphrase is asked for.
        try:
            parse_envelope(given)
        except Malformed as error:
            fail(MALFORMED, f"not a locked text: {error}")
    try:
        passphrase = read_passphrase(args.passphrase_fd, args.lock)
    except OSError as error:
        fail(USAGE, f"cannot read the passphrase from descriptor {args.passphrase_fd}: {error.strerror}")
    except (EOFError, KeyboardInterrupt):
        fail(USAGE, "no passphrase given")
    if args.lock:
        out = lock(given, passphrase)
    else:
        try:
            out = unlock(given, passphrase)
        except (InvalidTag, UnicodeDecodeError):
            fail(WRONG_PASSPHRASE, "wrong passphrase, or the locked text was changed")
    sys.stdout.buffer.write(out.encode("utf-8"))


if __name__ == "__main__":
    main()
