# Arguments: PORT COUNT PATH WAIT. A TLS client that, once its handshake is done, sends COUNT GET requests
# for PATH, each in a TLS record of its own and all of them in one write of the socket, so that the server
# reads them together; then reads the answers (each with its Content-Length body) until COUNT have come, the
# connection ends or nothing arrives for WAIT seconds, and prints the number of answers and the status line
# and body length of each.
import re
import socket
import ssl
import sys

port, count, path, wait = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing)
sock = socket.create_connection(('127.0.0.1', port), timeout=wait)


def flush():
    data = outgoing.read()
    if data:
        sock.sendall(data)


def feed():
    try:
        data = sock.recv(65536)
    except socket.timeout:
        return False
    if not data:
        return False
    incoming.write(data)
    return True


while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        flush()
        if not feed():
            sys.exit('the connection ended during the handshake')
flush()

request = ('GET %s HTTP/1.1\r\nHost: h\r\n\r\n' % path).encode()
for _ in range(count):
    tls.write(request)
flush()

answers = []
received = b''
while len(answers) < count:
    try:
        received += tls.read(65536)
    except ssl.SSLWantReadError:
        if not feed():
            break
        continue
    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
        break
    while True:
        end = received.find(b'\r\n\r\n')
        if end < 0:
            break
        head = received[:end].decode('latin-1')
        found = re.search(r'\r\nContent-Length: (\d+)', head)
        length = int(found.group(1)) if found else 0
        if len(received) < end + 4 + length:
            break
        answers.append('%s %d' % (head.split('\r\n')[0], length))
        received = received[end + 4 + length:]

print('answers %d' % len(answers))
for answer in answers:
    print(answer)
