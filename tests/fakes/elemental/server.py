"""A stand-in for an AWS Elemental Server's REST API (XML), Python standard
library only, for the gateway's tests.

    python3 tests/fakes/elemental/server.py --share /tmp/t/mount \
        --mount-point /data/mnt/share [--username U --api-key K] \
        [--tls-cert cert.pem --tls-key key.pem] [--port 0] [--exit-with-parent]

The first stdout line is "LISTENING <url>". The server sees the storage
folder ``--share`` under ``--mount-point``. Served calls:

    GET  /api/preset_categories?format=json   {"preset_categories": [...]}
    GET  /api/presets?format=json             {"presets": [...]}
    GET  /settings/mount_points               <mount_points> list
    GET  /api/job_profiles/<id>               <job_profile> with its output groups' destinations
    POST /api/jobs?format=xml                 takes a <job> document, answers <job href="/jobs/<n>">
    GET  /api/jobs/<n>/status?format=xml      <job><status/><pct_complete/></job>, one scripted state per call
    GET  /api/jobs/<n>?format=xml             <job> with output_group/output/full_uri of each output

With --username and --api-key every request must carry the X-Auth headers of
the server's signing scheme (401 otherwise). When a job reaches "complete" its
outputs are written with the real ffmpeg where its output groups' destinations
map into the share: a proxy (order 1), a keyframe (order 2) and map frames
(order 3; the orders can be changed with POST /_fake/kinds).

Control routes (JSON):
    POST /_fake/profiles   {"<id>": ["<destination>", ...]}   the job profiles
    POST /_fake/script     {"states": ["pending", "running:40", "complete"]}  states of new jobs
    POST /_fake/mode       {"mode": null | "garbage" | "silence" | "500" | "unknown_job" | "no_href"
                            | "outside_share" | "outside_folder" | "fewer_outputs", "path": "<regex>"}
                           an answer mode for requests whose path matches (all when absent)
    POST /_fake/kinds      {"1": "proxy", "2": "keyframe", "3": "frames"}
    GET  /_fake/jobs       the jobs: id, document, input, destinations, states, outputs
    GET  /_fake/requests   every request: method, path, query, headers, body
    POST /_fake/reset      forget jobs, requests and the mode
"""
import argparse
import hashlib
import json
import os
import pathlib
import posixpath
import re
import signal
import ssl
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def signature(path, user, key, expires):
    inner = hashlib.md5(f"{path}{user}{key}{expires}".encode()).hexdigest()
    return hashlib.md5(f"{key}{inner}".encode()).hexdigest()


def parse_document(text):
    """The XML document, refusing DTDs and entities (no expansion)."""
    if "<!DOCTYPE" in text or "<!ENTITY" in text:
        raise ValueError("DTDs are not accepted")
    return ET.fromstring(text)


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.share = pathlib.Path(args.share)
        self.mount_point = args.mount_point.rstrip("/") or "/"
        self.username = args.username
        self.api_key = args.api_key
        self.profiles = {}
        self.kinds = {1: "proxy", 2: "keyframe", 3: "frames"}
        self.script = ["pending", "running:30", "running:60", "complete"]
        self.reset()

    def reset(self):
        self.jobs = {}
        self.next_id = 1
        self.requests = []
        self.mode = None
        self.mode_path = None

    def local(self, server_path):
        """The share path of a server path, or None outside the share."""
        norm = posixpath.normpath(server_path)
        root = self.mount_point
        if norm != root and not norm.startswith(root.rstrip("/") + "/"):
            return None
        rest = norm[len(root):].lstrip("/")
        return self.share / rest if rest else self.share


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: State = None

    def log_message(self, fmt, *args):
        if os.environ.get("TSG_FAKE_STDERR"):
            sys.stderr.write("%s\n" % (fmt % args))

    def answer(self, status, body, content_type="application/xml"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8") if length else ""

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def route(self, method):
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query)
        body = self.read_body()
        s = self.state
        if path.startswith("/_fake/"):
            return self.control(method, path, body)
        with s.lock:
            s.requests.append({"method": method, "path": path, "query": parts.query,
                               "headers": {k: v for k, v in self.headers.items()}, "body": body})
            mode = s.mode if (s.mode_path is None or re.search(s.mode_path, path)) else None
        if s.username and s.api_key:
            problem = self.check_signature(path)
            if problem:
                return self.answer(401, f"<errors><error>{problem}</error></errors>")
        if mode == "silence":
            time.sleep(600)
            return
        if mode == "garbage":
            return self.answer(200, b"\x00 this is not XML {", "text/plain")
        if mode == "500":
            return self.answer(500, "<errors><error>Internal error</error></errors>")
        m = re.fullmatch(r"/api/jobs/([^/]+)(/status)?", path)
        if mode == "unknown_job" and m:
            return self.answer(400, f"<errors><error>Job {m.group(1)} not found</error></errors>")
        if method == "GET" and path in ("/api/preset_categories", "/api/presets"):
            key = path.rsplit("/", 1)[1]
            return self.answer(200, json.dumps({key: [{key: {"id": 1, "name": "Default"}}]}), "application/json")
        if method == "GET" and path == "/settings/mount_points":
            name = posixpath.basename(s.mount_point)
            return self.answer(200, f"<mount_points><mount_point><mount_folder>//server/{name}</mount_folder>"
                                    f"<status>mounted</status></mount_point></mount_points>")
        m2 = re.fullmatch(r"/api/job_profiles/([^/]+)", path)
        if method == "GET" and m2:
            with s.lock:
                destinations = s.profiles.get(m2.group(1))
            if destinations is None:
                return self.answer(404, "<errors><error>Job profile not found</error></errors>")
            groups = "".join(f"<output_group><order>{i}</order><file_group_settings><destination><uri>{d}</uri>"
                             f"</destination></file_group_settings></output_group>"
                             for i, d in enumerate(destinations, 1))
            return self.answer(200, f"<job_profile href=\"/job_profiles/{m2.group(1)}\"><name>p</name>{groups}"
                                    f"</job_profile>")
        if method == "POST" and path == "/api/jobs":
            return self.create_job(body, mode)
        if method == "GET" and m:
            with s.lock:
                job = s.jobs.get(m.group(1))
            if job is None:
                return self.answer(404, "<errors><error>Job not found</error></errors>")
            return self.job_status(job) if m.group(2) else self.job_document(job, mode)
        return self.answer(404, "<errors><error>No such route</error></errors>")

    def check_signature(self, path):
        s = self.state
        signed = path[len("/api"):] if path.startswith("/api/") else path
        user = self.headers.get("X-Auth-User")
        expires = self.headers.get("X-Auth-Expires")
        key = self.headers.get("X-Auth-Key")
        if not (user and expires and key):
            return "Missing authentication headers"
        if user != s.username:
            return "Unknown user"
        try:
            if int(expires) < time.time():
                return "Expired"
        except ValueError:
            return "Bad expiry"
        if key != signature(signed, user, s.api_key, expires):
            return "Bad signature"
        return None

    # ---- jobs ----

    def create_job(self, body, mode):
        s = self.state
        try:
            root = parse_document(body)
        except (ET.ParseError, ValueError) as e:
            return self.answer(422, f"<errors><error>{e}</error></errors>")
        uri = root.findtext("input/file_input/uri") or ""
        destinations = {}
        for group in root.findall("output_group"):
            destinations[int(group.findtext("order"))] = group.findtext("file_group_settings/destination/uri")
        profile = root.findtext("profile")
        with s.lock:
            job_id = str(s.next_id)
            s.next_id += 1
            s.jobs[job_id] = {"id": job_id, "document": body, "input": uri, "destinations": destinations,
                              "profile": profile, "states": list(s.script), "polls": 0, "outputs": {}}
        if mode == "no_href":
            return self.answer(201, f"<job><id>{job_id}</id></job>")
        return self.answer(201, f"<job href=\"/jobs/{job_id}\"><id>{job_id}</id><status>pending</status></job>")

    def job_status(self, job):
        s = self.state
        with s.lock:
            states = job["states"]
            current = states[min(job["polls"], len(states) - 1)]
            job["polls"] += 1
        status, _, pct = current.partition(":")
        if status == "complete" and not job["outputs"]:
            self.write_outputs(job)
        pct_xml = f"<pct_complete>{pct}</pct_complete>" if pct else ""
        if status == "complete":
            pct_xml = "<pct_complete>100</pct_complete>"
        return self.answer(200, f"<job href=\"/jobs/{job['id']}\"><status>{status}</status>{pct_xml}</job>")

    def job_document(self, job, mode):
        s = self.state
        outputs = dict(job["outputs"])
        if mode == "outside_share":
            outputs[min(outputs) if outputs else 1] = s.mount_point + "/../../etc/passwd"
        elif mode == "outside_folder" and outputs:
            outputs[min(outputs)] = job["input"]
        elif mode == "fewer_outputs" and outputs:
            outputs.pop(max(outputs))
        groups = "".join(f"<output_group><order>{order}</order><output><full_uri>{uri}</full_uri></output>"
                         f"</output_group>" for order, uri in sorted(outputs.items()))
        return self.answer(200, f"<job href=\"/jobs/{job['id']}\"><status>complete</status>{groups}</job>")

    def write_outputs(self, job):
        """The outputs of a complete job, written into the share with ffmpeg."""
        s = self.state
        source = s.local(job["input"])
        stem = posixpath.splitext(posixpath.basename(job["input"]))[0]
        outputs = {}
        for order, destination in sorted(job["destinations"].items()):
            kind = s.kinds.get(order)
            folder = s.local(destination)
            if kind is None or folder is None or source is None:
                continue
            folder.mkdir(parents=True, exist_ok=True)
            base = destination.rstrip("/") + "/"
            if kind == "proxy":
                name = f"{stem}.mp4"
                run(["ffmpeg", "-v", "error", "-y", "-i", str(source), "-vf", "scale=320:-2", "-c:v", "libx264",
                     "-preset", "ultrafast", "-c:a", "aac", str(folder / name)])
            elif kind == "keyframe":
                name = f"{stem}.jpg"
                run(["ffmpeg", "-v", "error", "-y", "-ss", "1", "-i", str(source), "-frames:v", "1",
                     "-vf", "scale=320:-2", str(folder / name)])
            else:
                run(["ffmpeg", "-v", "error", "-y", "-i", str(source), "-vf", "fps=1,scale=160:-2",
                     str(folder / f"{stem}.%05d.jpg")])
                name = f"{stem}.00001.jpg"
            outputs[order] = base + name
        with s.lock:
            job["outputs"] = outputs

    # ---- control ----

    def control(self, method, path, body):
        s = self.state
        data = json.loads(body) if body else None
        with s.lock:
            if method == "POST" and path == "/_fake/profiles":
                s.profiles.update(data)
            elif method == "POST" and path == "/_fake/script":
                s.script = list(data["states"])
            elif method == "POST" and path == "/_fake/mode":
                s.mode = data.get("mode")
                s.mode_path = data.get("path")
            elif method == "POST" and path == "/_fake/kinds":
                s.kinds = {int(k): v for k, v in data.items()}
            elif method == "POST" and path == "/_fake/reset":
                s.reset()
            elif method == "GET" and path == "/_fake/jobs":
                return self.answer(200, json.dumps(list(s.jobs.values())), "application/json")
            elif method == "GET" and path == "/_fake/requests":
                return self.answer(200, json.dumps(s.requests), "application/json")
            else:
                return self.answer(404, "{}", "application/json")
        return self.answer(200, "{}", "application/json")


def run(cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Elemental Server stand-in")
    parser.add_argument("--share", required=True, help="the storage folder the server mounts")
    parser.add_argument("--mount-point", default="/data/mnt/share", help="where the server sees --share")
    parser.add_argument("--username", default="")
    parser.add_argument("--api-key", default="")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-parent", action="store_true")
    args = parser.parse_args(argv)

    Handler.state = State(args)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    scheme = "http"
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"

    def stop(_signum, _frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_with_parent:
        parent = os.getppid()

        def watch_parent():
            while os.getppid() == parent:
                time.sleep(0.5)
            stop(None, None)

        threading.Thread(target=watch_parent, daemon=True).start()
    host, port = server.server_address[:2]
    sys.stdout.write(f"LISTENING {scheme}://{host}:{port}\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
