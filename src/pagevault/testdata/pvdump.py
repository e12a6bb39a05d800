#!/usr/bin/python3
"""Independent reader of the paged file format, for the tests.

Reads what the C++ code wrote and prints it as JSON, with nothing shared
with the C++ code but the format itself.

  pvdump.py meta FILE               both meta pages, their validity, the active slot
  pvdump.py freelist FILE           the stored free list of the active meta page
  pvdump.py chain FILE PSIZE ROOT [PAGES]
                                    a free-list chain read at page size PSIZE
  pvdump.py wal FILE                the write-ahead mapping of the active meta page
  pvdump.py page FILE ID            page ID as the active state reads it (through
                                    the write-ahead mapping), as hex
  pvdump.py queue FILE [all]        the queue in the file: its root record, the
                                    chain of event pages from head, and every
                                    event not yet acknowledged as [size, crc32]
                                    (with "all": from head)
"""

import json
import struct
import sys
import zlib

MAGIC = 0x7A6E5C31
META_SIZE = 84
META_FMT = "<IIIQIQQQQQQQI"
META_FIELDS = ["magic", "version", "pageSize", "maxSize", "flags", "root", "txid",
               "freelist", "wal", "dataEndMarker", "metaEndMarker", "metaTotal", "checksum"]
assert struct.calcsize(META_FMT) == META_SIZE


def fnv1a32(data):
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def decode_meta(raw):
    if len(raw) < META_SIZE:
        return {"error": "short read"}
    m = dict(zip(META_FIELDS, struct.unpack(META_FMT, raw[:META_SIZE])))
    if m["magic"] != MAGIC:
        m["error"] = "invalid magic number"
    elif m["version"] != 1:
        m["error"] = "invalid version number"
    elif m["checksum"] != fnv1a32(raw[:80]):
        m["error"] = "checksum mismatch"
    elif m["pageSize"] < 1024 or m["pageSize"] & (m["pageSize"] - 1):
        m["error"] = "invalid page size"
    m["valid"] = "error" not in m
    return m


def read_meta(data):
    """Both meta pages and the active slot, by the rule of the C++ reader."""
    m0 = decode_meta(data[0:META_SIZE])
    out = {"pages": [m0], "active": -1}
    if m0["valid"]:
        p = m0["pageSize"]
        m1 = decode_meta(data[p:p + META_SIZE])
        out["pages"].append(m1)
        if not m1["valid"]:
            out["active"] = 0
        elif m0["txid"] == m1["txid"]:
            out["error"] = "meta pages with same transaction id"
        else:
            diff = (m0["txid"] - m1["txid"]) & 0xFFFFFFFFFFFFFFFF
            out["active"] = 1 if diff >= 1 << 63 else 0
        return out
    p = 1024
    while p + META_SIZE <= len(data) and p <= 1 << 31:
        m1 = decode_meta(data[p:p + META_SIZE])
        if m1["valid"] and m1["pageSize"] == p:
            out["pages"].append(m1)
            out["active"] = 1
            return out
        p <<= 1
    out["error"] = m0["error"]
    return out


def read_chain(data, psize, root, pages):
    """The regions and page ids of a free-list chain, walked with the bounds
    of the C++ reader."""
    out = {"ids": [], "regions": []}
    if root == 0:
        return out
    pid = root
    while True:
        if len(out["ids"]) >= pages or pid < 2 or pid >= pages or (pid + 1) * psize > len(data):
            out["error"] = "root page not in bounds" if not out["ids"] else "invalid freelist node page"
            out["page"] = pid
            return out
        out["ids"].append(pid)
        page = data[pid * psize:(pid + 1) * psize]
        nxt, count = struct.unpack_from("<QI", page, 0)
        if count > (psize - 12) // 8:
            out["error"] = "invalid freelist node page"
            out["page"] = pid
            return out
        off = 12
        for _ in range(count):
            if off + 8 > psize:
                out["error"] = "invalid freelist node page"
                out["page"] = pid
                return out
            (word,) = struct.unpack_from("<Q", page, off)
            meta = bool(word >> 63)
            start = word & ((1 << 55) - 1)
            bits = (word >> 55) & 0xFF
            if bits == 255:
                if off + 12 > psize:
                    out["error"] = "invalid freelist node page"
                    out["page"] = pid
                    return out
                (n,) = struct.unpack_from("<I", page, off + 8)
                size = 12
            else:
                n = bits or 1
                size = 8
            if start < 2 or start + n > pages:
                out["error"] = "invalid freelist node page"
                out["page"] = pid
                return out
            out["regions"].append({"meta": meta, "id": start, "count": n, "size": size})
            off += size
        if nxt == 0:
            return out
        pid = nxt


def read_wal(data, psize, first, pages):
    """The write-ahead mapping (7+7-byte entries) and its list pages, walked
    with the bounds of the C++ reader."""
    out = {"ids": [], "mapping": {}, "counts": []}
    pid = first
    while pid != 0:
        if len(out["ids"]) >= pages or pid < 2 or pid >= pages or (pid + 1) * psize > len(data):
            out["error"] = "write ahead metadata corrupted"
            out["page"] = pid
            return out
        out["ids"].append(pid)
        page = data[pid * psize:(pid + 1) * psize]
        nxt, count = struct.unpack_from("<QI", page, 0)
        if count > (psize - 12) // 14:
            out["error"] = "write ahead metadata corrupted"
            out["page"] = pid
            return out
        out["counts"].append(count)
        for i in range(count):
            off = 12 + 14 * i
            src = int.from_bytes(page[off:off + 7], "little")
            dst = int.from_bytes(page[off + 7:off + 14], "little")
            if not (2 <= src < pages and 2 <= dst < pages):
                out["error"] = "write ahead metadata corrupted"
                out["page"] = pid
                return out
            out["mapping"][str(src)] = dst
        pid = nxt
    return out


def active_meta(data):
    meta = read_meta(data)
    if meta["active"] < 0:
        return None, meta.get("error")
    return meta["pages"][meta["active"]], None


QUEUE_ROOT_FMT = "<IQQQQQQQ"
EVENT_PAGE_FMT = "<QQQI"


def read_queue(data, m, from_head, payloads=False):
    """The queue whose root record starts the file's root page, walked with
    a step limit of the file's page count. With payloads, each event also
    carries its bytes."""
    p = m["pageSize"]
    pages = max(m["dataEndMarker"], m["metaEndMarker"])
    wal = read_wal(data, p, m["wal"], pages)

    def page(pid):
        if pid < 2 or pid >= pages:
            raise ValueError("page %d out of bounds" % pid)
        at = wal["mapping"].get(str(pid), pid)
        return data[at * p:(at + 1) * p]

    def split(offset):
        pid, off = divmod(offset, p)
        return pid, (p if pid != 0 and off == 0 else off)

    out = {"root": m["root"]}
    if m["root"] == 0:
        out["error"] = "no queue root"
        return out
    rec = page(m["root"])[:60]
    ver, ho, hid, to, tid, ro, rid, inuse = struct.unpack(QUEUE_ROOT_FMT, rec)
    out.update({"version": ver, "head": [ho, hid], "tail": [to, tid], "read": [ro, rid], "inuse": inuse})
    chain = []
    pid = split(ho)[0]
    while pid != 0:
        if len(chain) >= pages:
            out["error"] = "page list linkage broken"
            return out
        nxt, first, last, off = struct.unpack_from(EVENT_PAGE_FMT, page(pid), 0)
        chain.append({"id": pid, "next": nxt, "first": first, "last": last, "off": off})
        pid = nxt
    out["pages"] = chain
    start = [ho, hid] if from_head or ro == 0 else [ro, rid]
    events = []
    out["events"] = events
    if start[0] == 0:
        return out
    pid, off = split(start[0])
    eid = start[1]
    cur = page(pid)
    limit = inuse * (p - 28)
    while eid != tid:
        if p - off < 4:
            nxt = struct.unpack_from("<Q", cur, 0)[0]
            if nxt == 0:
                out["error"] = "page list linkage broken"
                return out
            pid, cur = nxt, page(nxt)
            _, first, _, off = struct.unpack_from(EVENT_PAGE_FMT, cur, 0)
            if first != eid:
                out["error"] = "page start event id mismatch"
                return out
        (size,) = struct.unpack_from("<I", cur, off)
        off += 4
        if size > limit:
            out["error"] = "event size out of bounds"
            return out
        crc, left, body = 0, size, []
        while left > 0:
            if off == p:
                nxt = struct.unpack_from("<Q", cur, 0)[0]
                if nxt == 0:
                    out["error"] = "event cut short"
                    return out
                pid, cur, off = nxt, page(nxt), 28
            n = min(left, p - off)
            crc = zlib.crc32(cur[off:off + n], crc)
            if payloads:
                body.append(cur[off:off + n])
            off += n
            left -= n
        events.append([size, crc, b"".join(body)] if payloads else [size, crc])
        eid = (eid + 1) & 0xFFFFFFFFFFFFFFFF
    return out


def main(argv):
    cmd, path = argv[1], argv[2]
    with open(path, "rb") as f:
        data = f.read()
    if cmd == "meta":
        out = read_meta(data)
    elif cmd == "freelist":
        meta = read_meta(data)
        if meta["active"] < 0:
            out = {"error": meta.get("error")}
        else:
            m = meta["pages"][meta["active"]]
            pages = max(m["dataEndMarker"], m["metaEndMarker"])
            out = read_chain(data, m["pageSize"], m["freelist"], pages)
    elif cmd == "chain":
        psize, root = int(argv[3]), int(argv[4])
        pages = int(argv[5]) if len(argv) > 5 else len(data) // psize
        out = read_chain(data, psize, root, pages)
    elif cmd == "wal":
        m, err = active_meta(data)
        if m is None:
            out = {"error": err}
        else:
            pages = max(m["dataEndMarker"], m["metaEndMarker"])
            out = read_wal(data, m["pageSize"], m["wal"], pages)
    elif cmd == "page":
        m, err = active_meta(data)
        if m is None:
            out = {"error": err}
        else:
            pages = max(m["dataEndMarker"], m["metaEndMarker"])
            wal = read_wal(data, m["pageSize"], m["wal"], pages)
            pid = int(argv[3])
            at = wal["mapping"].get(str(pid), pid)
            p = m["pageSize"]
            out = {"id": pid, "ondisk": at, "hex": data[at * p:(at + 1) * p].hex()}
    elif cmd == "queue":
        m, err = active_meta(data)
        if m is None:
            out = {"error": err}
        else:
            out = read_queue(data, m, len(argv) > 3 and argv[3] == "all")
    else:
        raise SystemExit("unknown command " + cmd)
    json.dump(out, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv)
