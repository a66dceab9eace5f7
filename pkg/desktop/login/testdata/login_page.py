# A stand-in for the cloud web site's login page, on 127.0.0.1 at a port
# the system chooses (written to the file "port" in the working folder).
# Every path takes the desktop's callback address from "desktop_callback":
#   /login          redirects the browser there with the tokens in the query
#   /login-post     posts the tokens there as a URL-encoded form itself and
#                   answers "callback <status>"
#   /login-partial  redirects without the refresh token
import http.server
import sys
import urllib.error
import urllib.parse
import urllib.request

TOKENS = {
    "accountId": "acc-7",
    "access_token": "at-secret",
    "refreshToken": "rt-secret",
    "expires_in": "3600",
    "name": "Ada",
}


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        callback = query.get("desktop_callback", [""])[0]
        if not callback:
            self.send_error(400, "no desktop_callback")
            return
        if url.path == "/login-post":
            data = urllib.parse.urlencode(TOKENS).encode()
            try:
                status = urllib.request.urlopen(callback, data=data).status
            except urllib.error.HTTPError as e:
                status = e.code
            body = ("callback %d" % status).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        tokens = dict(TOKENS)
        if url.path == "/login-partial":
            del tokens["refreshToken"]
        sep = "&" if "?" in callback else "?"
        self.send_response(302)
        self.send_header("Location", callback + sep + urllib.parse.urlencode(tokens))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
with open("port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename("port.tmp", "port")
server.serve_forever()
