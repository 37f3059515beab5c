#!/usr/bin/python3
"""Writes a folder into a new compound file through libgsf's own library.

  gsf_write.py OUT SECTOR SRC

SECTOR is 512 (version 3) or 4096 (version 4). The entries of SRC become the
root's children, folders as storages and files as streams, each folder in
name order. Every storage, the root among them, gets a class id made from its
path, so that readers can be checked on class ids too.
"""
import hashlib
import os
import sys

import gi

gi.require_version("Gsf", "1")
from gi.repository import Gsf  # noqa: E402

PIECE = 1 << 20


def class_id(relative):
    return hashlib.md5(("class id of /" + relative).encode("utf-8")).digest()


def write_folder(parent, folder, relative):
    parent.set_class_id(class_id(relative))
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        inner = relative + "/" + name if relative else name
        if os.path.isdir(path):
            child = parent.new_child(name, True)
            write_folder(child, path, inner)
        else:
            child = parent.new_child(name, False)
            with open(path, "rb") as f:
                while True:
                    piece = f.read(PIECE)
                    if not piece:
                        break
                    if not child.write(piece):
                        raise SystemExit("write failed: " + inner)
        if not child.close():
            raise SystemExit("close failed: " + inner)


def main():
    out, sector, src = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sink = Gsf.OutputStdio.new(out)
    ole = Gsf.OutfileMSOle.new_full(sink, sector, 64)
    write_folder(ole, src, "")
    # Closing the document closes its sink too.
    if not ole.close():
        raise SystemExit("close failed: " + out)


if __name__ == "__main__":
    main()
