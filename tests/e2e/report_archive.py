"""The test parent's report endpoint for the scenarios, and a reader of what the relay posted to it.

  paths={POST_RESULTS_PATH: [post_results_answer()]}      the parent takes every report post
  paths={POST_RESULTS_PATH: [post_results_answer(False)]} the parent is busy (503)

The relay posts each batch as one report file: "##SN001" and a zero byte, a CRC-32/BZIP2 of the content
(big-endian; zero when written to a stream), then a "PRFILE:" archive. Each archive section is
"PRFILE:", an unsigned 64-bit big-endian length and the document; a document that is itself a compressed
file ("##SC001", a CRC, then one zlib stream) holds an archive again. report_documents gives the plain
documents of a recorded post in order, unwrapping the compressed sections and nested archives.
"""

import base64
import struct
import sys
import zlib

POST_RESULTS_PATH = "/cgi-bin/kventerprise/PostResults.exe"

UNCOMPRESSED = b"##SN001\0"
COMPRESSED = b"##SC001\0"
ENCRYPTED = b"##SE001\0"
SEPARATOR = b"PRFILE:"


class ReportFormatError(Exception):
    """The bytes are not what the relay posts."""


def post_results_answer(accepted=True):
    """The parent's answer to a report post: 200 with "x-kelvar-itclient-status: 1", or 503 busy."""
    if accepted:
        return {"status": 200, "fields": [["x-kelvar-itclient-status", "1"]]}
    return {"status": 503, "fields": [["x-kelvar-itclient-status", "0"]]}


def _crc_table():
    table = []
    for n in range(256):
        crc = n << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
        table.append(crc & 0xFFFFFFFF)
    return table


_CRC_TABLE = _crc_table()


def crc32_bzip2(data):
    """CRC-32/BZIP2: polynomial 0x04C11DB7 most significant bit first, initial all ones, complemented."""
    crc = 0xFFFFFFFF
    table = _CRC_TABLE
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ table[(crc >> 24) ^ byte]
    return crc ^ 0xFFFFFFFF


def read_archive(data):
    """The documents of a bare archive, in order."""
    documents = []
    at = 0
    while at < len(data):
        if data[at:at + 7] != SEPARATOR:
            raise ReportFormatError("no separator at %d" % at)
        if at + 15 > len(data):
            raise ReportFormatError("section header cut at %d" % at)
        (length,) = struct.unpack(">Q", data[at + 7:at + 15])
        if at + 15 + length > len(data):
            raise ReportFormatError("section of %d bytes cut at %d" % (length, at))
        documents.append(data[at + 15:at + 15 + length])
        at += 15 + length
    return documents


def inflate_compressed(data):
    """The plain content of a "##SC001" file; its CRC is checked when not zero."""
    if data[:8] != COMPRESSED or len(data) < 12:
        raise ReportFormatError("not a compressed file")
    content = zlib.decompress(data[12:])
    (crc,) = struct.unpack(">I", data[8:12])
    if crc != 0 and crc != crc32_bzip2(content):
        raise ReportFormatError("compressed file CRC mismatch")
    return content


def plain_documents(documents):
    """Compressed archives replaced by their documents, depth first."""
    out = []
    for document in documents:
        if document[:8] == COMPRESSED:
            out.extend(plain_documents(read_archive(inflate_compressed(document))))
        elif document[:7] == SEPARATOR:
            out.extend(plain_documents(read_archive(document)))
        else:
            out.append(document)
    return out


def read_report_file(data, check_crc=True):
    """The plain documents of an "##SN001" report file as the relay posts it; the CRC must match unless it
    is zero (a file written to a stream) or check_crc is false."""
    if data[:8] == ENCRYPTED:
        raise ReportFormatError("an encrypted report file (##SE001): decrypt it first")
    if data[:8] != UNCOMPRESSED or len(data) < 12:
        raise ReportFormatError("not an uncompressed report file")
    content = data[12:]
    (crc,) = struct.unpack(">I", data[8:12])
    if check_crc and crc != 0 and crc != crc32_bzip2(content):
        raise ReportFormatError("report file CRC %08x, content %08x" % (crc, crc32_bzip2(content)))
    return plain_documents(read_archive(content))


def recorded_body(record):
    """The body bytes of one record of the scripted parent."""
    if record.get("body_base64") is not None:
        return base64.b64decode(record["body_base64"])
    return (record.get("body") or "").encode()


def is_report_post(record):
    return record.get("method") == "POST" and \
        record.get("target", "").split("?", 1)[0].lower() == POST_RESULTS_PATH.lower()


def report_documents(record):
    """The plain documents of one recorded report post."""
    return read_report_file(recorded_body(record))


def describe(data):
    """Lines that show a report file's structure, for the C++ tests' oracle: the wrapper and its CRC
    ("SN001 crc=00000000", "SN001 crc=64cebb73 ok", "SC001 ..." or "bare"), then one line per document:
    its place (the section's index, and inside a compressed section the index there, "1" or "0.2"), the
    word "compressed" for a compressed section itself, else the document's bytes in hex."""
    lines = []
    if data[:8] in (UNCOMPRESSED, COMPRESSED):
        (crc,) = struct.unpack(">I", data[8:12])
        content = data[12:] if data[:8] == UNCOMPRESSED else zlib.decompress(data[12:])
        state = "" if crc == 0 else (" ok" if crc == crc32_bzip2(content) else " mismatch")
        lines.append("%s crc=%08x%s" % (data[1:7].decode().lstrip("#"), crc, state))
    else:
        content = data
        lines.append("bare")

    def walk(documents, prefix):
        for i, document in enumerate(documents):
            place = prefix + str(i)
            if document[:8] == COMPRESSED:
                lines.append(place + " compressed")
                walk(read_archive(inflate_compressed(document)), place + ".")
            else:
                lines.append(place + " " + document.hex())

    walk(read_archive(content), "")
    return "\n".join(lines) + "\n"


if __name__ == "__main__" and sys.argv[1:2] == ["describe"]:
    # python3 report_archive.py describe FILE: the structure of a report file (describe()).
    with open(sys.argv[2], "rb") as f:
        sys.stdout.write(describe(f.read()))
elif __name__ == "__main__":
    # A self-check of the reader on an archive made here: python3 report_archive.py
    inner = SEPARATOR + struct.pack(">Q", 3) + b"abc" + SEPARATOR + struct.pack(">Q", 0)
    compressed = COMPRESSED + struct.pack(">I", crc32_bzip2(inner)) + zlib.compress(inner)
    archive = SEPARATOR + struct.pack(">Q", len(compressed)) + compressed + SEPARATOR + struct.pack(">Q", 2) + b"xy"
    posted = UNCOMPRESSED + struct.pack(">I", crc32_bzip2(archive)) + archive
    assert crc32_bzip2(b"123456789") == 0xFC891918
    assert read_report_file(posted) == [b"abc", b"", b"xy"], read_report_file(posted)
    try:
        read_report_file(posted[:-1])
    except ReportFormatError:
        pass
    else:
        raise AssertionError("a cut file was read")
    assert describe(posted) == "SN001 crc=%08x ok\n0 compressed\n0.0 616263\n0.1 \n1 7879\n" % crc32_bzip2(
        archive), describe(posted)
    print("ok")
