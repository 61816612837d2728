# Arguments: PORT SOURCE OUT [--cert PEM --key KEY] [--then TEXT] [HEADER...]. A TLS client from the SOURCE
# address that asks the relay to keep its connection: it sends one request with the given header lines
# ("Name: value"), then appends everything the relay writes to OUT as it comes (the answer head and the
# messages after it), through the TLS session. With --then it sends TEXT once the answer head is in. When
# the connection ends it writes OUT.end: "closed" for an orderly end, "reset" for any failure. It keeps
# reading until then (the test ends it by closing the connection on the relay's side).
import socket
import ssl
import sys

port, source, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rest = sys.argv[4:]
cert = key = then = None
headers = []
while rest:
    if rest[0] == '--cert':
        cert, rest = rest[1], rest[2:]
    elif rest[0] == '--key':
        key, rest = rest[1], rest[2:]
    elif rest[0] == '--then':
        then, rest = rest[1], rest[2:]
    else:
        headers.append(rest[0])
        rest = rest[1:]

context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
if cert:
    context.load_cert_chain(cert, key)
end = 'reset'
try:
    sock = socket.create_connection(('127.0.0.1', port), timeout=120, source_address=(source, 0))
    tls = context.wrap_socket(sock)
    head = 'GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n' + ''.join(h + '\r\n' for h in headers) + '\r\n'
    tls.sendall(head.encode())
    received = b''
    with open(out, 'ab', buffering=0) as sink:
        while True:
            piece = tls.recv(65536)
            if not piece:
                end = 'closed'
                break
            sink.write(piece)
            if then is not None and b'\r\n\r\n' in received + piece:
                tls.sendall(then.encode())
                then = None
            received += piece
except (OSError, ssl.SSLError):
    pass
with open(out + '.end', 'w') as f:
    f.write(end)
