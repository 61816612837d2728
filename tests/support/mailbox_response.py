#!/usr/bin/env python3
# The mailbox response format written and read with struct alone, from the field table and not from the
# relay's code: the independent side of tests/mailbox/MailboxResponseTest.cpp and of
# bench/mailbox_response.cpp.
#
#   sample VERSION OUT    a response of 3 files and 2 computers (the test knows its values) into OUT
#   roundtrip IN OUT      IN read and written again into OUT
#   make N OUT            N computers of 3 references each and 1000 files: the bench's input
#   time-read IN RUNS     best time in seconds of reading IN
#   time-write IN RUNS    best time in seconds of writing what IN holds; 0 when it does not give IN back
#
# A response is (version, epoch or None, files, computers); files are (key, file_id, digest, attributes),
# a digest (algorithm or None, bytes) where None is the bare SHA-1 form (64 is written bare too), attributes (name, value) byte
# strings; computers are (id, parts, timestamp, signature, algorithm, certificate, references) with
# references (file_id, data); a legacy computer has algorithm 64 when read.
import struct
import sys
import time

U8 = struct.Struct('<B')
U32 = struct.Struct('<I')
I32 = struct.Struct('<i')
U64 = struct.Struct('<Q')
I64 = struct.Struct('<q')
MARKER = 0xFFFFFFFF


class Cut(Exception):
    pass


def read(data):
    pos = 0

    def take(s):
        nonlocal pos
        if pos + s.size > len(data):
            raise Cut()
        (v,) = s.unpack_from(data, pos)
        pos += s.size
        return v

    def raw(n):
        nonlocal pos
        if pos + n > len(data):
            raise Cut()
        b = data[pos:pos + n]
        pos += n
        return b

    def digest():
        n = take(U32)
        if n != MARKER:
            return (None, raw(n))
        n = take(U32)
        b = raw(n)
        return (take(I32), b)

    version = take(U8)
    if version not in (1, 2):
        raise ValueError('version %d' % version)
    epoch = None if take(U8) else take(I64)
    files = []
    for _ in range(take(U32)):
        key = take(U64)
        file_id = take(U64)
        d = digest()
        attributes = [(raw(take(U32)), raw(take(U32))) for _ in range(take(U32))]
        files.append((key, file_id, d, attributes))
    computers = []
    for _ in range(take(U32)):
        cid = take(U64)
        parts = [take(U32) for _ in range(take(U8))]
        stamp = take(I64)
        signature = raw(take(U32))
        algorithm = take(I32) if version == 2 else 64
        certificate = take(U32)
        references = [(take(U64), raw(take(U32))) for _ in range(take(U32))]
        computers.append((cid, parts, stamp, signature, algorithm, certificate, references))
    return (version, epoch, files, computers)


def write(response):
    version, epoch, files, computers = response
    out = [U8.pack(version), U8.pack(1) if epoch is None else U8.pack(0) + I64.pack(epoch)]
    add = out.append
    add(U32.pack(len(files)))
    for key, file_id, (algorithm, d), attributes in files:
        add(U64.pack(key))
        add(U64.pack(file_id))
        if algorithm is None or algorithm == 64:
            add(U32.pack(len(d)))
            add(d)
        else:
            add(U32.pack(MARKER))
            add(U32.pack(len(d)))
            add(d)
            add(I32.pack(algorithm))
        add(U32.pack(len(attributes)))
        for name, value in attributes:
            add(U32.pack(len(name)))
            add(name)
            add(U32.pack(len(value)))
            add(value)
    add(U32.pack(len(computers)))
    for cid, parts, stamp, signature, algorithm, certificate, references in computers:
        while parts and parts[-1] == 0:
            parts = parts[:-1]
        add(U64.pack(cid))
        add(U8.pack(len(parts)))
        for p in parts:
            add(U32.pack(p))
        add(I64.pack(stamp))
        add(U32.pack(len(signature)))
        add(signature)
        if version != 1:
            add(I32.pack(algorithm))
        add(U32.pack(certificate))
        add(U32.pack(len(references)))
        for file_id, data in references:
            add(U64.pack(file_id))
            add(U32.pack(len(data)))
            add(data)
    return b''.join(out)


def sample(version):
    sha1 = bytes(range(20))
    sha256 = bytes(range(100, 132))
    files = [
        (3, 3, (None, sha1), [(b'Name', b'a.txt'), (b'Size', b'12')]),
        (17, 17, (672, sha256), []),
        (40, 40, (None, bytes(20 * [0xAB])), [(b'URL', b'http://p/mailbox/files/ab')]),
    ]
    computers = [
        (9223372036854775807, [1, 2, 0, 4], 1797283408000000, b'\x30\x82sig', 672 if version == 2 else 64,
         12, [(3, b'\x01\x02\x03'), (17, b'')]),
        (5, [], -1, b'', 64, 0xFFFFFFFF, [(40, bytes(range(256)))]),
    ]
    return (version, 1797283408123456, files, computers)


def make(n):
    files = [(i, i, (None, bytes((i * 7 + k) & 0xFF for k in range(20))),
              [(b'Name', b'file%d.bin' % i), (b'Size', b'%d' % (i * 1000)), (b'SHA1', b'%040x' % i)])
             for i in range(1000)]
    signature = bytes((k * 31) & 0xFF for k in range(128))
    computers = [(c, [c % 97 + 1, 3, c % 5], 1797283408000000 + c, signature, 64 if c % 2 else 672, c % 300,
                  [((c + k) % 1000, bytes(((c + k * 13 + j) & 0xFF) for j in range(40))) for k in range(3)])
                 for c in range(n)]
    return (2, 1797283408000000, files, computers)


def best(runs, fn):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main(argv):
    mode = argv[1]
    if mode == 'sample':
        open(argv[3], 'wb').write(write(sample(int(argv[2]))))
    elif mode == 'roundtrip':
        open(argv[3], 'wb').write(write(read(open(argv[2], 'rb').read())))
    elif mode == 'make':
        open(argv[3], 'wb').write(write(make(int(argv[2]))))
    elif mode == 'time-read':
        data = open(argv[2], 'rb').read()
        print('%.6f' % best(int(argv[3]), lambda: read(data)))
    elif mode == 'time-write':
        data = open(argv[2], 'rb').read()
        response = read(data)
        print('%.6f' % (best(int(argv[3]), lambda: write(response)) if write(response) == data else 0))
    else:
        sys.exit('unknown mode ' + mode)


if __name__ == '__main__':
    main(sys.argv)
