#!/usr/bin/python3
"""An independent checker of tvc v1 request signatures, for the fakes of the
tests. One JSON object per input line:

  {"method": "POST", "path": "/v1/a%20b", "query": "project=p1",
   "headers": [["Host", "h"], ...], "secrets": {"ak1": "sk1"}, "now": 1704164645}

(path and query as they came on the wire) and one JSON line back:
{"ok": true} or {"ok": false, "reason": "..."}.

The rules are written from the description of the scheme, apart from the
client's code: the key is HMAC-SHA256(secret, prefix) as hex text, the
canonical request is method, URI, query and header lines joined by newlines,
values URI-encoded (A-Z a-z 0-9 - _ . ~ kept).
"""

import hashlib
import hmac
import json
import sys
import time
from datetime import datetime, timezone
from urllib.parse import quote, unquote_to_bytes

ALWAYS_SIGNED = {"host", "content-length", "content-type", "content-md5"}


def enc(b, keep_slash=False):
    return quote(b, safe="/" if keep_slash else "")


def must_sign(lname):
    if lname in ALWAYS_SIGNED:
        return True
    return lname.startswith("x-tvc-") and lname != "x-tvc-request-id"


def check(req):
    headers = req["headers"]
    auth = [v for n, v in headers if n.lower() == "authorization"]
    if len(auth) != 1:
        return "expected one Authorization header, got %d" % len(auth)
    parts = auth[0].split("/")
    if len(parts) != 6 or parts[0] != "tvc-auth-v1":
        return "malformed Authorization"
    _, ak, stamp, expire, signed, signature = parts
    secret = req["secrets"].get(ak)
    if secret is None:
        return "unknown access key " + ak
    try:
        ts = datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()
        expire_s = int(expire)
    except ValueError:
        return "malformed time stamp or expiry"
    now = req.get("now") or time.time()
    if now > ts + expire_s:
        return "signature expired"

    names = signed.split(";") if signed else []
    if names != sorted(names):
        return "signed names not sorted"
    received = {}
    for n, v in headers:
        received.setdefault(n.lower(), []).append(v)
    # An empty PUT or POST carries the transport's "Content-Length: 0", which
    # the client never set and so never signed.
    framing = received.get("content-length") == ["0"] and "content-length" not in names
    wanted = sorted(n for n in received if must_sign(n) and not (framing and n == "content-length"))
    if names != wanted:
        return "signed names %s, expected %s" % (";".join(names), ";".join(wanted))

    lines = []
    for n in names:
        values = received.get(n, [])
        if len(values) != 1:
            return "header %s sent %d times" % (n, len(values))
        lines.append(enc(n.encode()) + ":" + enc(values[0].strip().encode()))
    lines.sort()

    path = unquote_to_bytes(req["path"])
    if path.startswith(b"/"):
        path = path[1:]
    uri = "/" + enc(path, keep_slash=True)

    items = []
    for pair in req["query"].split("&") if req["query"] else []:
        name, _, value = pair.partition("=")
        name_b, value_b = unquote_to_bytes(name), unquote_to_bytes(value)
        if name_b.lower() == b"authorization":
            continue
        items.append(enc(name_b) + "=" + enc(value_b))
    items.sort()

    canonical = "\n".join([req["method"], uri, "&".join(items), "\n".join(lines)])
    prefix = "/".join(["tvc-auth-v1", ak, stamp, expire])
    key = hmac.new(secret.encode(), prefix.encode(), hashlib.sha256).hexdigest()
    want = hmac.new(key.encode(), canonical.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, signature):
        return "signature mismatch"
    return None


def main():
    for line in sys.stdin:
        try:
            reason = check(json.loads(line))
        except Exception as e:  # a malformed line is answered, not fatal
            reason = "checker: %r" % (e,)
        out = {"ok": True} if reason is None else {"ok": False, "reason": reason}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
