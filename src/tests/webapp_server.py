#!/usr/bin/env python3
"""Plays the web application for the program's end-to-end tests.

Serves the manifest that the boot page probes, a first page that checks the page globals,
the command gate and the navigation policy from inside the real window, a second page, and
the routes that deep links lead to ("/alerts", "/stations", "/settings"), which report where
they are and the page's area.
Every request and every report is appended to the events file as one JSON line.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
EVENTS = sys.argv[2]

FIRST_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>webapp</title></head>
<body><h1>web application</h1><script>
(async function () {
  var r = {};
  r.target = window.__HALVENOR_TARGET__;
  r.inner = [window.innerWidth, window.innerHeight];
  r.desktop = JSON.stringify(window.__HALVENOR_DESKTOP__);
  try { window.__HALVENOR_DESKTOP__ = 1; } catch (e) {}
  try { delete window.__HALVENOR_DESKTOP__; } catch (e) {}
  try { Object.defineProperty(window, "__HALVENOR_DESKTOP__", { value: 2 }); r.redefined = true; }
  catch (e) { r.redefined = false; }
  r.after = JSON.stringify(window.__HALVENOR_DESKTOP__);
  r.frozen = Object.isFrozen(window.__HALVENOR_DESKTOP__);
  try { await window.__ORBIT__.core.invoke("desktop_info", {}); r.acl = "resolved"; }
  catch (e) { r.acl = String(e); }
  try { r.version = await window.__ORBIT__.core.invoke("plugin:app|version", {}); }
  catch (e) { r.version = "rejected: " + e; }
  r.open_result = window.open("https://example.org/outside?q=secret-query");
  r.location_after_open = window.location.href;
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
  setTimeout(function () { window.open("/second"); }, 200);
})();
</script></body></html>"""

SECOND_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>second</title></head>
<body><script>
fetch("/report", { method: "POST", body: JSON.stringify({ second: window.location.href,
  target: window.__HALVENOR_TARGET__, history: window.history.length }) });
</script></body></html>"""


ROUTE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>route</title></head>
<body><script>
fetch("/report", { method: "POST", body: JSON.stringify({ route: window.location.pathname,
  inner: [window.innerWidth, window.innerHeight], visible: document.visibilityState }) });
</script></body></html>"""

ROUTES = ("/alerts", "/stations", "/settings")


def record(event):
    with open(EVENTS, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_text(self, status, body, content_type):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        record({"get": self.path})
        if self.path.startswith("/manifest.webmanifest"):
            self.send_text(200, '{"name":"Halvenor"}', "application/manifest+json")
        elif self.path == "/":
            self.send_text(200, FIRST_PAGE, "text/html; charset=utf-8")
        elif self.path.startswith(ROUTES):
            self.send_text(200, ROUTE_PAGE, "text/html; charset=utf-8")
        elif self.path == "/second":
            self.send_text(200, SECOND_PAGE, "text/html; charset=utf-8")
        else:
            self.send_text(404, "not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        try:
            record({"report": json.loads(body)})
        except ValueError:
            record({"bad_report": body})
        self.send_text(204, "", "text/plain")


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
