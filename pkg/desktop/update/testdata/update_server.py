# A stand-in for the update server, on 127.0.0.1 at a port the system
# chooses (written to the file "port" in the working folder). It serves
# the files of the working folder, by mode:
#   /ok/<path>        the file (404 when missing)
#   /missing/<path>   404 with the body "no such release"
#   /slow/<path>      the file's first 1024 bytes, then nothing for 5 s
#   /late/<path>      the file after 1 s
# Every request's path is appended to "hits.log".
import http.server
import os
import shutil
import time


class Server(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open("hits.log", "a") as f:
            f.write(self.path + "\n")
        parts = self.path.lstrip("/").split("/", 1)
        mode, rel = parts[0], (parts[1] if len(parts) > 1 else "")
        path = os.path.join(".", rel)
        if mode == "missing" or not os.path.isfile(path):
            body = b"no such release"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode == "late":
            time.sleep(1)
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            if mode == "slow":
                self.wfile.write(f.read(1024))
                self.wfile.flush()
                time.sleep(5)
                return
            shutil.copyfileobj(f, self.wfile, 1 << 20)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
server.daemon_threads = True
with open("port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename("port.tmp", "port")
server.serve_forever()
