# Pages for the browser window tests, on 127.0.0.1 at the port given:
# /a and /b (titled A and B), /redirect (to /b), /slow (answers late)
# /setcookie (sets the cookie sid) and /newtab (links to other targets:
# a local file and /b).
import http.server
import sys
import time


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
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
