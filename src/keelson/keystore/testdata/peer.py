#!/usr/bin/python3
"""Independent reader and writer of keystore files for the tests.

decrypt PATH PASS    prints the plaintext JSON
encrypt PATH PASS    reads JSON secrets {key: text} on stdin and writes PATH
"""
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def key(password, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA512(), length=32, salt=salt, iterations=10000).derive(password)


def main():
    mode, path, password = sys.argv[1], sys.argv[2], sys.argv[3].encode()
    if mode == "decrypt":
        data = open(path, "rb").read()
        assert data[:2] == b"v1", data[:2]
        block = base64.b64decode(data[2:])
        salt, nonce, sealed = block[:64], block[64:76], block[76:]
        sys.stdout.write(AESGCM(key(password, salt)).decrypt(nonce, sealed, None).decode())
    elif mode == "encrypt":
        secrets = json.load(sys.stdin)
        plain = json.dumps({k: {"value": base64.b64encode(v.encode()).decode()} for k, v in secrets.items()},
                           sort_keys=True, separators=(",", ":")) + "\n"
        salt, nonce = os.urandom(64), os.urandom(12)
        sealed = AESGCM(key(password, salt)).encrypt(nonce, plain.encode(), None)
        with open(path, "wb") as f:
            f.write(b"v1" + base64.b64encode(salt + nonce + sealed))
    else:
        sys.exit("unknown mode " + mode)


main()
