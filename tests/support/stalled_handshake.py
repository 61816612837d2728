# Starts a TLS handshake, sends half of its first flight and waits. Prints the seconds to the server's close.
import socket, ssl, sys, time
port = int(sys.argv[1])
c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
o = c.wrap_bio(incoming, outgoing)
try:
    o.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(30)
start = time.monotonic()
s.sendall(hello[:len(hello) // 2])
try:
    while s.recv(65536):
        pass
except ConnectionError:
    pass
print('%.2f' % (time.monotonic() - start))
