"""A fake reporting server over https for the Windows step: it runs on the Linux side and the
program under wine uploads to it by the name localhost. It answers the health check and the
event batches, and appends each batch's events, one JSON line each, to the log file.

    python3 fake_reporting_server.py CERT.pem KEY.pem PORT_FILE EVENTS_LOG API_KEY

It listens on 127.0.0.1 at a free port, which it writes to PORT_FILE once it accepts.
"""
import http.server
import json
import ssl
import sys

cert, key, port_file, events_log, api_key = sys.argv[1:6]


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/api/health"):
            return self.reply(200, {"status": "ok", "version": "1.4.0"})
        return self.reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length)
        if self.path != "/api/v1/events/batch":
            return self.reply(404, {"error": "not found"})
        if self.headers.get("Authorization") != "Bearer " + api_key:
            return self.reply(401, {"error": "invalid api key"})
        try:
            events = json.loads(data).get("events") or []
        except ValueError:
            return self.reply(400, {"error": "bad json"})
        with open(events_log, "a", encoding="utf-8") as f:
            for e in events:
                f.write(json.dumps(e, ensure_ascii=False) + "\n")
        return self.reply(200, {"accepted": len(events)})

    def log_message(self, fmt, *args):
        sys.stderr.write("fake reporting server: " + (fmt % args) + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
