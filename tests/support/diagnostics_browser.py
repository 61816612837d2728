# A client of the diagnostics pages that behaves as a browser does: it keeps the cookies it is given and
# sends them back, reads the page with html.parser, fills the login form it finds and posts it to the
# form's action, and sends its actions with the page's form token and a Referer of the page.
#
#   diagnostics_browser.py <host> <port> <source address> <out dir> <state file> <step>...
#
# The state file keeps the cookies, the last page and its URL from one run to the next (a browser that
# stays open while the test looks at the relay).
# Steps: "get:<path>", "login:<password>" (submits the last form, its hidden fields as they came),
# "action:<path>" (a GET with the last page's "rdt" appended and the Referer of the last page),
# "foreign:<path>" (the same GET with a Referer of another site). Step N writes N.status, N.headers
# (lower-case "name: value" lines) and N.body into the out dir. Every tag of every page is checked to be
# closed in order; a page that is not prints "unclosed: ..." and the step's status gets "!" after it.
import http.client, json, os, ssl, sys, urllib.parse
from html.parser import HTMLParser

VOID = {'br', 'hr', 'input', 'link', 'meta', 'img'}


class Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.forms, self.inputs, self.stack, self.problems, self.rdt = [], [], [], [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'form':
            self.forms.append({'action': a.get('action', ''), 'method': a.get('method', 'GET').upper(),
                               'fields': []})
        if tag == 'input':
            if self.forms:
                self.forms[-1]['fields'].append(a)
            if a.get('name') == 'rdt':
                self.rdt = a.get('value')
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.problems.append('</%s> with %s open' % (tag, self.stack))
        else:
            self.stack.pop()


host, port, source, out, state = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
cookies, page, page_url, page_text = {}, None, None, None
if os.path.exists(state):
    with open(state) as f:
        saved = json.load(f)
    cookies, page_url, page_text = saved['cookies'], saved['url'], saved['page']
    if page_text is not None:
        page = Page()
        page.feed(page_text)
origin = 'https://%s:%d' % (host, port)


def fetch(method, path, body=None, headers=None):
    c = http.client.HTTPSConnection(host, port, context=context, source_address=(source, 0), timeout=60)
    h = dict(headers or {})
    if cookies:
        h['Cookie'] = '; '.join('%s=%s' % kv for kv in cookies.items())
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    fields = r.getheaders()
    c.close()
    for name, value in fields:
        if name.lower() == 'set-cookie':
            first = value.split(';', 1)[0]
            k, _, v = first.partition('=')
            cookies[k.strip()] = v
    return r.status, fields, data


for n, step in enumerate(sys.argv[6:]):
    kind, _, arg = step.partition(':')
    if kind == 'get':
        status, fields, data = fetch('GET', arg)
        page_url = origin + arg
    elif kind == 'login':
        form = page.forms[0]
        values = []
        for f in form['fields']:
            if f.get('type') == 'password':
                values.append((f['name'], arg))
            elif f.get('type') == 'hidden':
                values.append((f['name'], f.get('value', '')))
        target = urllib.parse.urljoin(page_url, form['action'])
        path = urllib.parse.urlsplit(target).path
        status, fields, data = fetch(form['method'], path, urllib.parse.urlencode(values),
                                     {'Content-Type': 'application/x-www-form-urlencoded',
                                      'Referer': page_url, 'Origin': origin})
        page_url = target
    else:
        sep = '&' if '?' in arg else '?'
        path = arg + (sep + urllib.parse.urlencode({'rdt': page.rdt}) if page and page.rdt else '')
        referer = page_url if kind == 'action' else 'https://elsewhere.example/page'
        status, fields, data = fetch('GET', path, headers={'Referer': referer})
    mark = ''
    if b'<' in data:
        parsed = Page()
        parsed.feed(data.decode('utf-8', 'replace'))
        parsed.close()
        if parsed.problems or parsed.stack:
            print('unclosed: %s %s' % (parsed.problems, parsed.stack))
            mark = '!'
        if kind != 'action' and kind != 'foreign':
            page, page_text = parsed, data.decode('utf-8', 'replace')
    with open(os.path.join(out, '%d.status' % n), 'w') as f:
        f.write('%d%s' % (status, mark))
    with open(os.path.join(out, '%d.headers' % n), 'w') as f:
        f.write(''.join('%s: %s\n' % (k.lower(), v) for k, v in fields))
    with open(os.path.join(out, '%d.body' % n), 'wb') as f:
        f.write(data)

with open(state, 'w') as f:
    json.dump({'cookies': cookies, 'url': page_url, 'page': page_text}, f)
