#!/usr/bin/env python3
"""A python3 unpacker of the relay's wrapped directory archives, the peer of bench/archive_read.cpp.

Usage: unpack_archive.py ARCHIVE DESTINATION PASSES
Unpacks ARCHIVE into DESTINATION (emptied before each pass) PASSES times and prints the best time of one
unpacking in seconds. The plain content is inflated with zlib.decompressobj in 64 KiB reads; each file is
written with one write and gets the record's time, as the relay's reader does.
"""
import email.utils
import os
import shutil
import sys
import time
import zlib

SIGNATURE = b"##SC001\0"


def unpack(path, destination):
    with open(path, "rb") as f:
        if f.read(12)[:8] != SIGNATURE:
            raise ValueError("not a wrapped archive")
        inflater = zlib.decompressobj()
        buf = bytearray()
        pos = 0

        def need(n):
            # Makes buf[pos:pos + n] available.
            nonlocal buf, pos
            if len(buf) - pos >= n:
                return
            del buf[:pos]
            pos = 0
            while len(buf) < n:
                chunk = f.read(1 << 16)
                if not chunk:
                    buf += inflater.flush()
                    if len(buf) < n:
                        raise EOFError("cut archive")
                    return
                buf += inflater.decompress(chunk)

        def take(n):
            nonlocal pos
            need(n)
            start = pos
            pos += n
            return start

        while True:
            at = take(1)
            marker = buf[at]
            utf8 = marker == 0x32
            if utf8:
                marker = buf[take(1)]
            if marker not in (0x5F, 0x31):
                raise ValueError("bad marker")
            n = buf[take(1)]
            if n == 0:
                return
            at = take(n)
            raw = bytes(buf[at:at + n])
            if raw.endswith(b"\0"):
                raw = raw[:-1]
            d = buf[take(1)]
            if d == 0:
                raise ValueError("date length 0")
            at = take(d)
            date = bytes(buf[at:at + d]).decode("ascii", "replace")
            width = 4 if marker == 0x5F else 8
            at = take(width)
            size = int.from_bytes(buf[at:at + width], "little")
            name = raw.decode("utf-8" if utf8 else "latin-1").replace("\\", "/")
            parts = [p for p in name.split("\0")[0].split("/") if p not in ("", ".")]
            if ".." in parts:
                raise ValueError("climbing name")
            target = os.path.join(destination, *parts)
            if name.endswith("/"):
                if size != 0:
                    raise ValueError("directory with a size")
                if parts:
                    os.makedirs(target, exist_ok=True)
                continue
            at = take(size)
            with open(target, "wb") as out, memoryview(buf) as view:
                out.write(view[at:at + size])
            try:
                t = email.utils.parsedate_to_datetime(date).timestamp()
                os.utime(target, (t, t))
            except (TypeError, ValueError):
                pass


def main():
    archive, destination, passes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    best = 1e9
    for _ in range(passes):
        shutil.rmtree(destination, ignore_errors=True)
        os.mkdir(destination)
        t = time.perf_counter()
        unpack(archive, destination)
        best = min(best, time.perf_counter() - t)
    print(best)


if __name__ == "__main__":
    main()
