"""Posts a file in chunks over one kept-alive HTTP/1.1 connection, as an uploader does, and prints the seconds
from the first byte sent to the last answer read. With --relay each answer must be the relay's
"Success: {size},..." for the size so far (so a chunk it did not take fails the run); otherwise each must be a
200.

usage: upload_client.py PORT PATH FILE CHUNK [--relay]
"""

import hashlib
import http.client
import mmap
import sys
import time


def main():
    port, path, name, chunk = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    relay = "--relay" in sys.argv[5:]
    with open(name, "rb") as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    total = len(data)
    digest = hashlib.sha1(data).hexdigest()
    view = memoryview(data)
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.connect()
    started = time.monotonic()
    for start in range(0, total, chunk):
        end = min(start + chunk, total) - 1
        query = "%s?sha1=%s&range=%d,%d,%d" % (path, digest, start, end, total)
        connection.request("POST", query, body=view[start:end + 1],
                           headers={"Content-Type": "application/octet-stream"})
        answer = connection.getresponse()
        body = answer.read()
        if answer.status != 200 or (relay and not body.startswith(b"Success: %d," % (end + 1))):
            print("chunk at %d: %d %r" % (start, answer.status, body[:200]), file=sys.stderr)
            return 1
    print("%.4f" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
