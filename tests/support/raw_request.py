# One raw exchange: sends the bytes (hex), reads until the server closes or nothing comes for the wait, and
# prints "closed", "open" or "reset" on the first line, then what came.
import socket, sys
host, port, source, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[5])
s = socket.socket()
s.bind((source, 0))
s.connect((host, port))
s.sendall(bytes.fromhex(sys.argv[4]))
s.settimeout(wait)
data, state = b'', 'open'
try:
    while True:
        b = s.recv(65536)
        if not b:
            state = 'closed'
            break
        data += b
except socket.timeout:
    pass
except ConnectionResetError:
    state = 'reset'
print(state)
sys.stdout.write(data.decode('latin-1'))
