"""Uploads a file to the relay's upload endpoint in chunks, one curl per chunk, as an uploader does: each
chunk starts at the size the last answer reported, until the relay holds the whole file.

usage: chunked_upload.py URL FILE CHUNK sha1|sha256 [curl options ...]
Prints each answered size on a line of its own; exits 0 once the answer reports the whole file, 1 on an
error answer or when no answer came.
"""

import hashlib
import subprocess
import sys


def main():
    url, path, chunk, algorithm = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    options = sys.argv[5:]
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.new(algorithm, data).hexdigest()
    total = len(data)
    offset = 0
    # Enough rounds for a concurrent uploader to finish the file first and this one to send it again.
    for _ in range(40 * (total // chunk + 1)):
        end = min(offset + chunk, total) - 1
        query = "%s=%s&range=%d,%d,%d" % (algorithm, digest, offset, end, total)
        answer = subprocess.run(
            ["curl", "-s", "--max-time", "60", "-H", "Expect:", "--data-binary", "@-"] + options +
            [url + "?" + query], input=data[offset:end + 1], stdout=subprocess.PIPE).stdout.decode()
        if not answer.startswith("Success: "):
            print("answer: %r" % answer)
            return 1
        offset = int(answer[len("Success: "):].split(",")[0])
        print(offset, flush=True)
        if offset == total:
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
