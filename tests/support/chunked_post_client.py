# Arguments: PORT FILE. python3's HTTP client POSTs the file to /p in chunks of 4099 bytes and prints the
# answer's status and body.
import http.client, sys
data = open(sys.argv[2], 'rb').read()
pieces = [data[i:i + 4099] for i in range(0, len(data), 4099)]
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
c.request('POST', '/p', body=iter(pieces), encode_chunked=True)
r = c.getresponse()
print(r.status, r.read().decode())
