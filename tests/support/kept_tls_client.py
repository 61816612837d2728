# Arguments: PORT SOURCE OUT MODE. A TLS client whose connection the server keeps open: it connects from
# the address SOURCE (127.0.0.x, so that tests can place clients at different addresses) and prints its own
# port once the handshake is done. MODE read: appends every byte it reads to OUT at once and creates
# OUT.closed when the server ends the connection. MODE stall: a receive buffer of 4 KiB and no reads, so that
# the server's writes fill the socket. MODE chatter: as read, having sent 40,000 bytes of its own first (what a
# kept connection's peer sends is read and dropped). MODE shutdown: ends its TLS session (close_notify) but
# keeps the socket open. It leaves by itself after two minutes.
import socket
import ssl
import sys
import time

import client_sockets

port, source, out, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
if mode == 'stall':
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
sock.bind((source, 0))
sock.settimeout(60)
sock.connect(('127.0.0.1', port))
tls = client_sockets.unchecked_tls_context().wrap_socket(sock)
if mode == 'chatter':
    tls.sendall(bytes(range(256)) * 156 + bytes(64))
print(tls.getsockname()[1], flush=True)
deadline = time.monotonic() + 120
if mode == 'shutdown':
    try:
        tls.unwrap()
    except (OSError, ssl.SSLError):
        pass
if mode in ('stall', 'shutdown'):
    while time.monotonic() < deadline:
        time.sleep(1)
    sys.exit(0)
tls.settimeout(1)
with open(out, 'ab') as f:
    while time.monotonic() < deadline:
        try:
            piece = tls.recv(65536)
        except socket.timeout:
            continue
        except (ssl.SSLError, OSError):
            break
        if not piece:
            break
        f.write(piece)
        f.flush()
open(out + '.closed', 'w').close()
