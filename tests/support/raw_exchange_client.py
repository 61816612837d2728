# The bytes of one exchange as python3 sees them: the request is sent as given, the head read to its empty
# line and the body by its Content-Length; printed as the head, a line "--", the body in hex, and whether
# the Date field (read by python3's own date parser) is within 30 seconds of now.
import email.utils, socket, sys, time

import client_sockets

port, request = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
s = socket.create_connection(('127.0.0.1', port))
s.sendall(request)
data, error = client_sockets.receive_head(s)
if error is not None:
    raise error
head, _, body = data.partition(b'\r\n\r\n')
length = 0
for line in head.split(b'\r\n')[1:]:
    name, _, value = line.partition(b':')
    if name.strip().lower() == b'content-length':
        length = int(value)
while len(body) < length:
    b = s.recv(65536)
    if not b:
        break
    body += b
date = 'none'
for line in head.split(b'\r\n')[1:]:
    if line.startswith(b'Date: '):
        when = email.utils.parsedate_to_datetime(line[6:].decode()).timestamp()
        date = 'ok' if abs(when - time.time()) < 30 else 'bad'
sys.stdout.write(head.decode('latin-1') + '\n--\n' + body.hex() + '\n' + date + '\n')
