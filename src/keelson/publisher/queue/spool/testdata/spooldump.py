#!/usr/bin/python3
"""Independent reader and writer of spool records, for the tests.

  spooldump.py read FILE     every unacknowledged record of the spool file as
                             JSON: [{"codec": N, "doc": {...}}, ...], each
                             payload decoded by its codec byte with json.loads,
                             ubjson.loadb or cbor2.loads
  spooldump.py make KIND     one record as hex, made by cbor2 or ubjson:
                             cbor, ubjson, cbor-cut, ubjson-cut, cbor-big,
                             ubjson-big, cbor-bytes, ubjson-typed, cbor-two

Only /usr/bin/python3 imports Debian's cbor2 and ubjson.
"""

import decimal
import json
import os
import sys

import cbor2
import ubjson

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "..", "pagevault", "testdata"))
import pvdump  # noqa: E402

BIG = 2 ** 63 + 5


def decode(payload):
    codec, doc = payload[0], payload[1:]
    if codec == 1:
        return json.loads(doc.decode("utf-8"))
    if codec == 2:
        return ubjson.loadb(doc)
    if codec == 3:
        return cbor2.loads(doc)
    raise ValueError("unknown codec %d" % codec)


def plain(o):
    # UBJSON's high-precision numbers (unsigned 64-bit integers among them)
    # load as decimals.
    if isinstance(o, decimal.Decimal) and o == o.to_integral_value():
        return int(o)
    return repr(o)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    m, err = pvdump.active_meta(data)
    if m is None:
        raise SystemExit(err)
    q = pvdump.read_queue(data, m, False, payloads=True)
    if "error" in q:
        raise SystemExit(q["error"])
    out = [{"codec": ev[2][0], "doc": decode(ev[2])} for ev in q["events"]]
    json.dump(out, sys.stdout, sort_keys=True, default=plain)
    sys.stdout.write("\n")


def entry(fields):
    return {"timestamp": 1700000000123456789, "flags": 1, "meta": {"m": "meta"}, "fields": fields}


def make(kind):
    if kind == "cbor":
        rec = b"\x03" + cbor2.dumps(entry({"message": "from cbor2", "n": -7}))
    elif kind == "ubjson":
        rec = b"\x02" + ubjson.dumpb(entry({"message": "from ubjson", "n": -7}))
    elif kind == "cbor-cut":
        rec = (b"\x03" + cbor2.dumps(entry({"message": "cut short"})))[:-3]
    elif kind == "ubjson-cut":
        rec = (b"\x02" + ubjson.dumpb(entry({"message": "cut short"})))[:-3]
    elif kind == "cbor-big":
        rec = b"\x03" + cbor2.dumps(entry({"big": BIG}))
    elif kind == "ubjson-big":
        # UBJSON has no unsigned 64-bit type: ubjson writes a
        # high-precision number.
        rec = b"\x02" + ubjson.dumpb(entry({"big": BIG}))
    elif kind == "cbor-bytes":
        rec = b"\x03" + cbor2.dumps(entry({"raw": b"\x01\x02\xff"}))
    elif kind == "ubjson-typed":
        rec = b"\x02" + ubjson.dumpb(entry({"raw": b"\x01\x02\xff"}))
    elif kind == "cbor-two":
        rec = b"\x03" + cbor2.dumps(entry({"message": "one"})) + cbor2.dumps(entry({"message": "two"}))
    else:
        raise SystemExit("unknown kind " + kind)
    sys.stdout.write(rec.hex() + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    elif sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        raise SystemExit(__doc__)
