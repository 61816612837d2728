# The python3 client: sends the request, reads the response by its Content-Length (with "records", sending
# the back channel as the body arrives: the version byte, then size and arrival time of every piece; the
# report of the last byte goes in one send with the next request), prints "first <status line>|<body bytes>",
# then either sends the request again and prints "second <status line>" or "second closed", or waits for the
# end of the connection and prints "eof <ms after the body>".
import socket, ssl, struct, sys, time
host, port, tls, channel, second = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1', sys.argv[4], sys.argv[5] == '1'
request = bytes.fromhex(sys.argv[6])
s = socket.create_connection((host, port))
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
s.settimeout(20)
start = time.monotonic()
s.sendall(request)
def response(report):
    data = b''
    while b'\r\n\r\n' not in data:
        b = s.recv(65536)
        if not b:
            return None
        data += b
    head, body = data.split(b'\r\n\r\n', 1)
    lines = head.decode('latin-1').split('\r\n')
    length = 0
    for line in lines[1:]:
        name, value = line.split(':', 1)
        if name.strip().lower() == 'content-length':
            length = int(value)
    held = b''
    def arrived(n):
        nonlocal held
        if report and n:
            record = struct.pack('>II', n, int((time.monotonic() - start) * 1e6) & 0xFFFFFFFF)
            # The report of the last byte travels with the next request, in one piece.
            if got >= length and second:
                held = record
            else:
                s.sendall(record)
    if report:
        s.sendall(b'\x00')
    got = len(body)
    arrived(got)
    try:
        while got < length:
            b = s.recv(65536)
            if not b:
                break
            got += len(b)
            arrived(len(b))
    except OSError:
        pass
    return lines[0], got, held
first = response(channel == 'records')
print('first %s|%d' % first[:2] if first else 'first none|0')
sys.stdout.flush()
t = time.monotonic()
if second:
    try:
        s.sendall((first[2] if first else b'') + request)
        r = response(False)
        print('second ' + (r[0] if r else 'closed'))
    except OSError:
        print('second closed')
else:
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    print('eof %d' % int((time.monotonic() - t) * 1000))
