#!/usr/bin/env python3
"""Plays the web application for the program's end-to-end tests.

    webapp_server.py PORT EVENTS [START]

Serves the manifest that the boot page probes, and as its root page (START):
- "first" (the default): a page that checks the page globals, the command gate and the
  navigation policy from inside the real window, and then goes on to a second page;
- "drive": a page of the web origin that runs the test's scripts (below);
- "local": a page that moves the window on to the program's local test page "/e2e.html",
  which runs the test's scripts as a local page.
The routes of the web application ("/alerts", "/stations...", "/settings") are pages that
report where they are and the page's area, and run the test's scripts too.

A test runs a script in whichever page runs them by posting its text to "/run"; the answer
comes when the page has run it: {"value": ...} with what the script returned, or
{"error": text} when it threw. The script is the body of an async function.

Every request and every report is appended to the events file as one JSON line.
"""
import itertools
import json
import queue
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
EVENTS = sys.argv[2]
START = sys.argv[3] if len(sys.argv) > 3 else "first"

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


DRIVER = """(function () {
  if (window.__e2eDriver) return;
  window.__e2eDriver = true;
  var base = window.__HALVENOR_TARGET__;
  var page = String(Math.random()).slice(2);
  function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  (async function () {
    await fetch(base + "/hello?page=" + page + "&href=" + encodeURIComponent(location.href), { cache: "no-store" });
    for (;;) {
      var job = null;
      try {
        var r = await fetch(base + "/next?page=" + page, { cache: "no-store" });
        if (r.status === 200) job = await r.json();
      } catch (e) { await pause(200); continue; }
      if (!job) continue;
      var result;
      try { result = { value: await (new Function("return (async function () {" + job.code + "\\n})();"))() }; }
      catch (e) { result = { error: String(e) }; }
      try {
        await fetch(base + "/result", { method: "POST", body: JSON.stringify({ id: job.id, result: result }) });
      } catch (e) {}
    }
  })();
})();
"""

DRIVE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>webapp</title></head>
<body><h1>web application</h1><script src="/driver.js"></script></body></html>"""

TO_LOCAL_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>webapp</title></head>
<body><script>window.location.replace("orbit://localhost/e2e.html");</script></body></html>"""

ROUTE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>route</title></head>
<body><script>
fetch("/report", { method: "POST", body: JSON.stringify({ route: window.location.pathname,
  inner: [window.innerWidth, window.innerHeight], visible: document.visibilityState }) });
</script><script src="/driver.js"></script></body></html>"""

ROUTES = ("/alerts", "/stations", "/settings")

jobs = queue.Queue()
# Only the page that said hello last takes jobs: a page that has gone may still have a
# request for one open.
current_page = [None]
results = {}
results_ready = threading.Condition()
job_ids = itertools.count(1)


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
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        query = dict(p.split("=", 1) for p in self.path.partition("?")[2].split("&") if "=" in p)
        if self.path.startswith("/next?"):
            self.next_job(query.get("page"))
            return
        if self.path.startswith("/hello?"):
            current_page[0] = query.get("page")
            record({"page": urllib.parse.unquote(query.get("href", ""))})
            self.send_text(204, "", "text/plain")
            return
        record({"get": self.path})
        if self.path.startswith("/manifest.webmanifest"):
            self.send_text(200, '{"name":"Halvenor"}', "application/manifest+json")
        elif self.path == "/":
            page = {"first": FIRST_PAGE, "drive": DRIVE_PAGE, "local": TO_LOCAL_PAGE}[START]
            self.send_text(200, page, "text/html; charset=utf-8")
        elif self.path == "/driver.js":
            self.send_text(200, DRIVER, "text/javascript; charset=utf-8")
        elif self.path.split("?")[0].startswith("/drive"):
            self.send_text(200, DRIVE_PAGE, "text/html; charset=utf-8")
        elif self.path.split("?")[0].startswith(ROUTES):
            self.send_text(200, ROUTE_PAGE, "text/html; charset=utf-8")
        elif self.path == "/second":
            self.send_text(200, SECOND_PAGE, "text/html; charset=utf-8")
        else:
            self.send_text(404, "not found", "text/plain")

    def next_job(self, page):
        for _ in range(20):
            if page != current_page[0]:
                break
            try:
                job = jobs.get(timeout=0.05)
            except queue.Empty:
                continue
            self.send_text(200, json.dumps(job), "application/json")
            return
        self.send_text(204, "", "text/plain")

    def run_script(self, code):
        job_id = next(job_ids)
        jobs.put({"id": job_id, "code": code})
        with results_ready:
            results_ready.wait_for(lambda: job_id in results, timeout=30)
            result = results.pop(job_id, {"error": "no page ran the script within 30 s"})
        self.send_text(200, json.dumps(result), "application/json")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        if self.path == "/run":
            self.run_script(body)
            return
        if self.path == "/result":
            answer = json.loads(body)
            with results_ready:
                results[answer["id"]] = answer["result"]
                results_ready.notify_all()
            self.send_text(204, "", "text/plain")
            return
        try:
            record({"report": json.loads(body)})
        except ValueError:
            record({"bad_report": body})
        self.send_text(204, "", "text/plain")


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
