# Arguments: PORT OUT REQUEST... A TLS client with a receive buffer of 4 KiB that reads 1 KiB at a time, so
# that the server's socket fills while it writes; it sends each REQUEST (a path, or path@first-last for a
# byte range) on the same connection after the answer to the one before, and writes the body of the n-th
# answer to OUT.n. Prints the status line and body length of each answer, or where the connection ended.
import re
import socket
import sys

import client_sockets

port, out, requests = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
sock.settimeout(60)
sock.connect(('127.0.0.1', port))
tls = client_sockets.unchecked_tls_context().wrap_socket(sock)

received = b''


def read_more():
    global received
    piece = tls.recv(1024)
    if not piece:
        print('closed')
        sys.exit(0)
    received += piece


for n, request in enumerate(requests):
    path, _, span = request.partition('@')
    head = 'GET %s HTTP/1.1\r\nHost: h\r\n' % path
    if span:
        head += 'Range: bytes=%s\r\n' % span
    tls.sendall((head + '\r\n').encode())
    while b'\r\n\r\n' not in received:
        read_more()
    end = received.index(b'\r\n\r\n')
    fields = received[:end].decode('latin-1')
    length = int(re.search(r'\r\nContent-Length: (\d+)', fields).group(1))
    while len(received) < end + 4 + length:
        read_more()
    with open('%s.%d' % (out, n), 'wb') as f:
        f.write(received[end + 4:end + 4 + length])
    received = received[end + 4 + length:]
    print('%s %d' % (fields.split('\r\n')[0], length))
