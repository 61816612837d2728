# Arguments: PORT. 100 clients connect and hold their connections for 2.5 s; prints how many connected.
import socket, sys, time
s = []
for i in range(100):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.append(c)
time.sleep(2.5)
print(len(s))
