# One raw exchange: sends the bytes (hex), reads until the server closes or nothing comes for the wait, and
# prints "closed", "open" or "reset" on the first line, then what came.
import socket, sys

import client_sockets

host, port, source, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[5])
s = client_sockets.connect(port, source, host)
s.sendall(bytes.fromhex(sys.argv[4]))
s.settimeout(wait)
data, error = client_sockets.receive_until_close(s)
if error is None:
    state = 'closed'
elif isinstance(error, socket.timeout):
    state = 'open'
elif isinstance(error, ConnectionResetError):
    state = 'reset'
else:
    raise error
print(state)
sys.stdout.write(data.decode('latin-1'))
