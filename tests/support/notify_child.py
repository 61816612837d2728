# A child relay's notification listener for the relay notifier tests (TLS or plain HTTP on one port). Prints
# its port, then serves until killed. Each request becomes one line of the record file, fields split by tabs:
# method, target, "tls" or "plain", the body inflated with zlib and parsed as JSON (dumped again, so a tab
# in it is escaped; "-" without a body), then each header line "name: value" in the order sent. Every
# answer has the status given and ANSWER_BYTES bytes of body.
# Arguments: HOST CERT KEY RECORD STATUS [ANSWER_BYTES]
import json, socketserver, zlib

import peer_serving

host, cert, key, record_path, status, answer_bytes = peer_serving.arguments(5, ("2",))
context = peer_serving.tls_context(cert, key)
record = peer_serving.Record(record_path)
status = int(status)
answer = b"x" * int(answer_bytes)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        connection = peer_serving.accept(self.request, context, True)
        if connection is None:
            return
        for lines in connection.heads():
            method, target = lines[0].split(b" ")[:2]
            headers = []
            length = 0
            for line in lines[1:]:
                if b":" in line:
                    name, value = line.split(b":", 1)
                    headers.append(name.decode() + ": " + value.strip().decode())
                    if name.strip().lower() == b"content-length":
                        length = int(value)
            body = connection.file.read(length) if length else b""
            text = json.dumps(json.loads(zlib.decompress(body))) if body else "-"
            fields = [method.decode(), target.decode(), "tls" if connection.tls else "plain", text]
            record.write("\t".join(fields + headers))
            head = b"HTTP/1.1 %d Status\r\nContent-Length: %d\r\n\r\n" % (status, len(answer))
            try:
                connection.sock.sendall(head + answer)
            except OSError:
                return


server = peer_serving.listen(Handler, host=host, quiet=True)
print(server.server_address[1], flush=True)
server.serve_forever()
