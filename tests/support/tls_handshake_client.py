# A TLS client under the test's control, in python3: a handshake whose first flight may go out in two
# segments, then one of the endings below.
import socket, ssl, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = socket.create_connection(("127.0.0.1", port))
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_side=False)
first = True
def flush(split=False):
    data = outgoing.read()
    if split and len(data) > 5:
        s.sendall(data[:5]); time.sleep(0.1); s.sendall(data[5:])
    elif data:
        s.sendall(data)
while True:
    try:
        tls.do_handshake(); flush(); break
    except ssl.SSLWantReadError:
        flush(split=(mode == "split" and first)); first = False
        d = s.recv(65536)
        if not d: sys.exit(3)
        incoming.write(d)
time.sleep(0.2)
def finish():
    # A FIN, never a reset: read what the server still sends (session tickets) before closing.
    s.shutdown(socket.SHUT_WR)
    s.settimeout(3)
    try:
        while s.recv(65536): pass
    except OSError: pass
    s.close()
if mode == "split" or mode == "notify":
    tls.write(b"hello" if mode == "split" else b"x" * 100); flush(); time.sleep(0.2)
    try: tls.unwrap()
    except ssl.SSLWantReadError: pass
    flush(); finish()
elif mode == "bare":
    tls.write(b"abc"); flush(); time.sleep(0.2); finish()
elif mode == "partial":
    tls.write(b"data"); record = outgoing.read()
    s.sendall(record[:3]); time.sleep(0.3); s.sendall(record[3:]); time.sleep(0.3); finish()
