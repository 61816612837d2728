#!/usr/bin/env python3
"""A python3 applier of the relay's site difference files, the peer of bench/site_difference.cpp.

Usage: apply_difference.py DIFFERENCE OLD NEW HASHES PASSES
Applies the wrapped DIFFERENCE against the folder OLD into NEW (emptied before each pass) PASSES times and
prints the best time of one pass in seconds. HASHES holds a line "name sha256hex" per listed file. The plain
content is inflated with zlib.decompressobj from 32 KiB reads; each file written is digested as it is written,
kept with the record's time when its SHA-256 is the listed one and removed otherwise, as the relay does.
"""
import email.utils
import hashlib
import os
import shutil
import sys
import time
import zlib

SIGNATURE = b"##SC001\0"
PIECE = 32768


class Plain:
    def __init__(self, f):
        self.f = f
        self.inflater = zlib.decompressobj()
        self.buf = bytearray()
        self.pos = 0

    def need(self, n):
        if len(self.buf) - self.pos >= n:
            return
        del self.buf[:self.pos]
        self.pos = 0
        while len(self.buf) < n:
            chunk = self.f.read(PIECE)
            if not chunk:
                self.buf += self.inflater.flush()
                if len(self.buf) < n:
                    raise EOFError("cut difference file")
                return
            self.buf += self.inflater.decompress(chunk)

    def take(self, n):
        self.need(n)
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return out

    def take_some(self, n):
        """Up to n bytes, at most one piece."""
        self.need(min(n, PIECE))
        k = min(n, len(self.buf) - self.pos, PIECE)
        out = bytes(self.buf[self.pos:self.pos + k])
        self.pos += k
        return out


def little(b):
    return int.from_bytes(b, "little")


def apply(path, old, new, hashes):
    with open(path, "rb") as f:
        if f.read(12)[:8] != SIGNATURE:
            raise ValueError("not wrapped")
        plain = Plain(f)
        while True:
            if plain.take(1) != b"_":
                raise ValueError("bad marker")
            n = plain.take(1)[0]
            if n == 0:
                return
            name = plain.take(n)
            if name.endswith(b"\0"):
                name = name[:-1]
            for sep in (b"/", b"\\"):
                if sep in name:
                    name = name[name.index(sep) + 1:]
                    break
            t = plain.take(1)[0]
            if t == 0:
                raise ValueError("time length 0")
            when = email.utils.parsedate_to_datetime(plain.take(t).decode("ascii")).timestamp()
            length = little(plain.take(4))
            name = name.decode("utf-8")
            dif = name.lower().startswith("__dif_")
            if dif:
                name = name[6:]
            target = os.path.join(new, name)
            digest = hashlib.sha256()
            with open(target, "wb") as out:
                if dif:
                    with open(os.path.join(old, name), "rb") as ref:
                        left = length
                        while left > 0:
                            op = plain.take(1)[0]
                            width = op & 0x0F
                            count = little(plain.take(width))
                            left -= 1 + width
                            kind = op & 0xF0
                            if kind == 0x10:
                                left -= count
                                while count > 0:
                                    piece = plain.take_some(count)
                                    out.write(piece)
                                    digest.update(piece)
                                    count -= len(piece)
                            elif kind == 0x20:
                                ref.seek(count, os.SEEK_CUR)
                            elif kind == 0x40:
                                while count > 0:
                                    piece = ref.read(min(count, PIECE))
                                    out.write(piece)
                                    digest.update(piece)
                                    count -= len(piece)
                            else:
                                raise ValueError("bad command")
                else:
                    while length > 0:
                        piece = plain.take_some(length)
                        out.write(piece)
                        digest.update(piece)
                        length -= len(piece)
            if hashes.get(name) == digest.hexdigest():
                os.utime(target, (when, when))
            else:
                os.unlink(target)


def main():
    path, old, new, hash_file, passes = sys.argv[1:6]
    hashes = {}
    with open(hash_file) as f:
        for line in f:
            name, value = line.split()
            hashes[name] = value
    best = None
    for _ in range(int(passes)):
        shutil.rmtree(new, ignore_errors=True)
        os.mkdir(new)
        start = time.perf_counter()
        apply(path, old, new, hashes)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    print("%.6f" % best)


if __name__ == "__main__":
    main()
