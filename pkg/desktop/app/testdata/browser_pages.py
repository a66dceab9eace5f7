# Pages for the browser window tests, on 127.0.0.1 at the port given:
# /a and /b (titled A and B), /redirect (to /b), /slow (answers late)
# /setcookie (sets the cookie sid) and /newtab (links to other targets:
# a local file and /b), /listen (reports to /heard every "browser:" event
# its window receives) and /heard-list (what was reported, one a line).
import http.server
import sys
import time
import urllib.parse

# The event names /listen pages reported, in order.
HEARD = []

# Wraps the window's event dispatch and listens for the session's events by
# name; on load it dispatches one "browser:self-test" of its own, so that a
# reader sees the report path works.
LISTEN = """<!doctype html><html><head><title>LISTEN</title></head><body><h1>listen</h1><script>
const heard = (type) => { if (String(type).startsWith('browser:')) fetch('/heard?' + encodeURIComponent(type)); };
const dispatch = window.dispatchEvent.bind(window);
window.dispatchEvent = (e) => { heard(e.type); return dispatch(e); };
for (const n of ['state', 'page-loaded', 'navigation-error', 'navigated', 'page-info', 'history-state', 'shown'])
  window.addEventListener('browser:' + n + ':s1', () => heard('browser:' + n + ':s1'));
for (const n of ['browser:layout-changing', 'browser:layout-settled']) window.addEventListener(n, () => heard(n));
window.addEventListener('load', () => window.dispatchEvent(new CustomEvent('browser:self-test')));
</script></body></html>"""


class Pages(http.server.BaseHTTPRequestHandler):
    def reply(self, body, content_type="text/html; charset=utf-8"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/heard?"):
            HEARD.append(urllib.parse.unquote(self.path[len("/heard?"):]))
            self.reply(b"", "text/plain")
            return
        if self.path == "/heard-list":
            self.reply("".join(n + "\n" for n in HEARD).encode(), "text/plain")
            return
        if self.path == "/listen":
            self.reply(LISTEN.encode())
            return
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/b")
            self.end_headers()
            return
        if self.path == "/slow":
            time.sleep(3)
        cookie = self.path == "/setcookie"
        name = self.path.strip("/") or "index"
        if self.path == "/newtab":
            body = ("<!doctype html><html><head><title>NEWTAB</title></head><body>"
                    "<a id=local target=_blank href='file:///etc/hostname'>local</a> "
                    "<a id=web target=_blank href='/b'>web</a></body></html>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        body = ("<!doctype html><html><head><title>%s</title></head>"
                "<body style='background:#cde'><h1>page %s</h1><a id=next href='/b'>next</a></body></html>"
                % (name.upper(), name)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        if cookie:
            self.send_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Pages).serve_forever()
