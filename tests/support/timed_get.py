# Downloads path from the source address and prints the bytes received and the seconds the body took.
import sys, time

import client_sockets

port, source, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = client_sockets.connect(port, source)
s.settimeout(60)
start = time.monotonic()
s.sendall(b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
data, error = client_sockets.receive_until_close(s)
if error is not None:
    raise error
head, body = data.split(b'\r\n\r\n', 1)
print(len(body), time.monotonic() - start)
