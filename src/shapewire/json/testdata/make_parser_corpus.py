# Writes random JSON documents, one per line, each followed by the events our
# parser must report, in a canonical form shared with the test:
#   { } [ ] N T B  K:<hex> S:<hex> I:<n> U:<n> F:<hex of the double's bits>
import json
import random
import struct
import sys

rnd = random.Random(int(sys.argv[2]))

def rand_char():
    r = rnd.random()
    if r < 0.5:
        return chr(rnd.randrange(0x20, 0x7F))
    if r < 0.6:
        return chr(rnd.randrange(0, 0x20))
    if r < 0.7:
        return rnd.choice('"\\/<>&\u2028\u2029\ufffd\x7f')
    if r < 0.8:
        return chr(rnd.randrange(0x80, 0x800))
    if r < 0.9:
        return chr(rnd.choice([rnd.randrange(0x800, 0xD800), rnd.randrange(0xE000, 0x10000)]))
    return chr(rnd.randrange(0x10000, 0x110000))

def rand_str(surrogates):
    s = "".join(rand_char() for _ in range(rnd.randrange(0, 12)))
    if surrogates and rnd.random() < 0.2:
        s += chr(rnd.randrange(0xD800, 0xE000)) + rand_char()
    return s

def rand_value(depth, surrogates):
    r = rnd.random()
    if depth < 4 and r < 0.15:
        return [rand_value(depth + 1, surrogates) for _ in range(rnd.randrange(0, 5))]
    if depth < 4 and r < 0.3:
        return {rand_str(surrogates): rand_value(depth + 1, surrogates) for _ in range(rnd.randrange(0, 5))}
    r = rnd.random()
    if r < 0.1:
        return None
    if r < 0.2:
        return rnd.random() < 0.5
    if r < 0.45:
        return rnd.choice([rnd.randrange(-2**63, 2**64), rnd.randrange(-1000, 1000), 2**63 - 1, 2**63, 2**64 - 1, -2**63])
    if r < 0.7:
        return rnd.choice([rnd.uniform(-1e6, 1e6), rnd.random() * 10 ** rnd.randrange(-320, 300), 0.0, -0.0, 5e-324, 1e21])
    return rand_str(surrogates)

def utf8(s):
    # Lone surrogates read back as U+FFFD; a high+low pair as one character.
    out = []
    i = 0
    while i < len(s):
        c = ord(s[i])
        if 0xD800 <= c <= 0xDBFF and i + 1 < len(s) and 0xDC00 <= ord(s[i + 1]) <= 0xDFFF:
            out.append(chr(0x10000 + ((c - 0xD800) << 10) + (ord(s[i + 1]) - 0xDC00)))
            i += 2
            continue
        out.append("\ufffd" if 0xD800 <= c <= 0xDFFF else s[i])
        i += 1
    return "".join(out).encode("utf-8").hex()

def events(v, out):
    if v is None:
        out.append("N")
    elif v is True:
        out.append("T")
    elif v is False:
        out.append("B")
    elif isinstance(v, int):
        out.append(("U:%d" if v >= 2**63 else "I:%d") % v)
    elif isinstance(v, float):
        out.append("F:" + struct.pack(">d", v).hex())
    elif isinstance(v, str):
        out.append("S:" + utf8(v))
    elif isinstance(v, list):
        out.append("[")
        for e in v:
            events(e, out)
        out.append("]")
    else:
        out.append("{")
        for k, e in v.items():
            out.append("K:" + utf8(k))
            events(e, out)
        out.append("}")

with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[3])):
        ascii_only = i % 2 == 0
        v = rand_value(0, ascii_only)
        doc = json.dumps(v, ensure_ascii=ascii_only, separators=rnd.choice([(",", ":"), (", ", ": ")]))
        if rnd.random() < 0.3:
            doc = " \t" + doc + "\r\t "
        ev = []
        events(v, ev)
        f.write(doc.encode("utf-8") + b"\n" + " ".join(ev).encode("ascii") + b"\n")
