#!/usr/bin/python3
"""Prints what olefile, an independent reader, finds in a compound file.

One line per element, the root first and then depth first, children in
olefile's order:
  storage PATH CLSID STATEBITS CTIME MTIME
  stream PATH SIZE SHA256 CTIME MTIME
PATH is "/" for the root, else "/a/b"; each name is its UTF-8 with every byte
outside 0x21..0x7E, and '%' and '/', written as %XX. CLSID is the GUID in its
usual text form, upper case. Times are the raw 64-bit FILETIME values.

A file whose header lists FAT sectors past its end (a writer's known output)
is read from a copy padded with free sectors, which is how readers treat
those sectors; the file itself is not changed.
"""
import hashlib
import io
import struct
import sys

import olefile

NULL_CLSID = "00000000-0000-0000-0000-000000000000"


def escape(name):
    out = []
    for byte in name.encode("utf-8"):
        if 0x21 <= byte <= 0x7E and byte not in (0x25, 0x2F):
            out.append(chr(byte))
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def padded(data):
    """The file with free sectors up to the last FAT sector its header lists."""
    sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
    listed = [s for s in struct.unpack_from("<109I", data, 0x4C) if s < 0xFFFFFFFA]
    need = (max(listed) + 2) * sector if listed else 0
    return data + b"\xff" * (need - len(data)) if len(data) < need else data


def walk(ole, entry, names, out):
    path = "/" + "/".join(escape(n) for n in names)
    if entry.entry_type == olefile.STGTY_STREAM:
        data = ole.openstream(names).read()
        if len(data) != entry.size:
            raise SystemExit("olefile read %d bytes of %d in %s" % (len(data), entry.size, path))
        out.append("stream %s %d %s %d %d" % (path, entry.size, hashlib.sha256(data).hexdigest(),
                                            entry.createTime, entry.modifyTime))
        return
    clsid = entry.clsid or NULL_CLSID
    out.append("storage %s %s %d %d %d" % (path, clsid.upper(), entry.dwUserFlags,
                                           entry.createTime, entry.modifyTime))
    for kid in entry.kids:
        walk(ole, kid, names + [kid.name], out)


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    ole = olefile.OleFileIO(io.BytesIO(padded(data)))
    out = []
    walk(ole, ole.root, [], out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
