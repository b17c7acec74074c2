#!/usr/bin/env python3
"""Stand-in for the SDK REST interface of a Telestream Vantage server.

    server.py --share '\\\\vantage\\media' --mount /path/of/the/storage [--host H --port P --exit-with-parent]

The share (a UNC path) maps to the mount folder: paths that the gateway sends
(the source file, the output folders of the workflow variables) are read and
written there, and paths that it answers are UNC paths under the share.
Prints ``LISTENING http://HOST:PORT`` as its first stdout line; with
``--tls-cert CERT --tls-key KEY`` it serves HTTPS (``LISTENING https://...``).

Vantage calls (XML answers; the namespaces are the gateway's own table in
src/transcoding/vantage_namespaces.h):
  GET  /WorkflowRest/GetWorkflowVariableRequirements?identifier=W   the variables document
  POST /SubmitRest/SubmitFile?workflowIdentifier&sourceFilename&jobName&context
  GET  /WorkflowRest/GetJobsForWorkflow?identifier=W&filter=All
  GET  /JobRest/GetJobState?identifier=J          400 for a job it does not know
  GET  /JobRest/GetPercentageJobCompleted?identifier=J
  GET  /JobRest/GetJobErrorMessage?identifier=J
  GET  /JobRest/GetContentsForJob?identifier=J
  GET  /JobRest/GetJob?identifier=J
  GET  /ContentRest/GetContentMedia?identifier=C  items listed rendition, lowres, original, map, keyframe
  GET  /ItemRest/GetItemFilePaths?identifier=M

A job answers the states of its script in turn, one per GetJobState (the
last one repeats). When it first answers "Complete" the workflow's outputs are
written with the real ffmpeg and ImageMagick into the folders of the
variables: the proxy (lowres_folder, nickname "lowres"), a keyframe and
keyframe-map frames (keyframes_folder, "keyframe" and "keyframe_map") and a
rendition (ppro_folder, "ppro"); the source is listed as "original".

Control routes (JSON, not recorded):
  POST /_fake/script  {"states": ["Active", "Complete"], "progress": [30, 100], "error": "text",
                       "outputs": ["lowres", "keyframe", "keyframe_map", "ppro", "original"],
                       "paths": "outside_share" | "outside_folder",
                       "forget": true}
                      the script of jobs submitted from now on; with "job": <guid> of that job.
                      "forget" makes the job unknown (400 on its calls, absent from the list).
  POST /_fake/mode    {"mode": "garbage" | "silence" | "500" | "no_guid", "call": "<path regex>"}
                      every matching Vantage call answers so (no "call": all of them);
                      {"mode": null} ends it. "no_guid" answers a submission without guid.
  GET  /_fake/submissions  [{"workflow", "source", "job_name", "variables": {name: value}, "guid"}]
  GET  /_fake/requests     [{"method", "path", "query"}] of the Vantage calls
  GET  /_fake/jobs         {guid: {"state_index", "outputs_written", ...}}
  POST /_fake/reset
Python standard library only.
"""
import argparse
import json
import os
import pathlib
import re
import signal
import ssl
import subprocess
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from serve import JsonHandler, serve  # noqa: E402

NAMESPACE_TABLE = pathlib.Path(__file__).resolve().parents[3] / "src" / "transcoding" / "vantage_namespaces.h"


def read_namespaces():
    found = dict(re.findall(r'\{"(\w+)",\s*"(https?://[^"]+)"\}', NAMESPACE_TABLE.read_text()))
    for prefix in ("a", "b", "i", "main", "ser"):
        if prefix not in found:
            raise SystemExit(f"{NAMESPACE_TABLE} lacks the namespace {prefix}")
    return found


NS = read_namespaces()
VARIABLES = ["keyframes_folder", "lowres_folder", "ppro_folder", "proxy_resolution_width",
             "proxy_resolution_height", "proxy_bitrate", "keyframe_width", "keyframe_height"]
DEFAULT_SCRIPT = {"states": ["Active", "Complete"], "progress": [50, 100], "error": "Transcode failed",
                  "outputs": ["lowres", "keyframe", "keyframe_map", "ppro", "original"]}


class Options:
    share = ""
    mount = pathlib.Path(".")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.script = dict(DEFAULT_SCRIPT)
            self.mode = None  # {"mode", "call"}
            self.jobs = {}
            self.submissions = []
            self.requests = []


STATE = State()


# ---- paths -----------------------------------------------------------------------------------

def local_of(unc):
    """The mount folder's path of a UNC path under the share (None outside it)."""
    share = Options.share.rstrip("\\")
    text = unc.replace("/", "\\")
    if not text.lower().startswith(share.lower() + "\\") and text.lower() != share.lower():
        return None
    rest = [p for p in text[len(share):].split("\\") if p]
    if ".." in rest:
        return None
    return Options.mount.joinpath(*rest) if rest else Options.mount


def unc_of(local):
    rel = pathlib.Path(local).relative_to(Options.mount)
    return Options.share.rstrip("\\") + "\\" + "\\".join(rel.parts)


# ---- XML answers -----------------------------------------------------------------------------

def xml_doc(root, body="", ns="main"):
    return f'<{root} xmlns="{NS[ns]}">{body}</{root}>'


def variables_document():
    conditions = []
    for i, name in enumerate(VARIABLES + ["operator_note"]):
        if i % 2 == 0:
            text = '<main:Text i:nil="true"/>'
        else:
            text = "<main:Text><b:string>preset</b:string></main:Text>"
        conditions.append(f"<a:Condition><main:Name>{name}</main:Name><main:TypeCode>String</main:TypeCode>"
                          f"<main:ConditionValue><main:Default>{text}</main:Default></main:ConditionValue>"
                          f"</a:Condition>")
    attrs = " ".join(f'xmlns:{p}="{u}"' for p, u in NS.items() if p != "ser")
    return (f'<main:ArrayOfCondition {attrs}>' + "".join(conditions) + "</main:ArrayOfCondition>")


def read_variables(context):
    """{name: value} of the conditions that carry a b:string value."""
    root = ET.fromstring(context)
    out = {}
    for cond in root.iter(f"{{{NS['a']}}}Condition"):
        name = cond.findtext(f"{{{NS['main']}}}Name")
        text = cond.find(f"{{{NS['main']}}}ConditionValue/{{{NS['main']}}}Default/{{{NS['main']}}}Text")
        if text is None:
            continue
        strings = text.findall(f"{{{NS['b']}}}string")
        nil = text.get(f"{{{NS['i']}}}nil")
        out[name] = strings[0].text if strings and nil is None else None
    return out


# ---- outputs ---------------------------------------------------------------------------------

def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


def write_outputs(job):
    """The workflow's outputs, written once; answers {nickname: [UNC paths]}."""
    v = job["variables"]
    source = local_of(job["source"])
    stem = pathlib.Path(job["source"].replace("\\", "/")).stem
    wanted = job["script"].get("outputs", DEFAULT_SCRIPT["outputs"])
    folders = {k: local_of(v.get(f"{k}_folder") or "") for k in ("lowres", "keyframes", "ppro")}
    made = {}
    if "lowres" in wanted and folders["lowres"]:
        folders["lowres"].mkdir(parents=True, exist_ok=True)
        out = folders["lowres"] / f"{stem}.mp4"
        w, h = v.get("proxy_resolution_width") or "1280", v.get("proxy_resolution_height") or "720"
        run(["ffmpeg", "-v", "error", "-y", "-i", str(source), "-vf", f"scale={w}:{h}", "-c:v", "libx264",
             "-preset", "ultrafast", "-b:v", v.get("proxy_bitrate") or "800000", "-c:a", "aac", str(out)])
        made["lowres"] = [out]
    if ("keyframe" in wanted or "keyframe_map" in wanted) and folders["keyframes"]:
        folders["keyframes"].mkdir(parents=True, exist_ok=True)
        kw, kh = v.get("keyframe_width") or "320", v.get("keyframe_height") or "180"
        if "keyframe_map" in wanted:
            run(["ffmpeg", "-v", "error", "-y", "-i", str(source), "-vf", f"fps=1,scale={kw}:{kh}",
                 str(folders["keyframes"] / f"{stem}_%04d.jpg")])
            made["keyframe_map"] = sorted(folders["keyframes"].glob(f"{stem}_[0-9][0-9][0-9][0-9].jpg"))
        if "keyframe" in wanted:
            frame = folders["keyframes"] / f"{stem}_still.png"
            run(["ffmpeg", "-v", "error", "-y", "-ss", "1", "-i", str(source), "-frames:v", "1", str(frame)])
            out = folders["keyframes"] / f"{stem}.jpg"
            run(["convert", str(frame), "-resize", f"{kw}x{kh}", str(out)])
            frame.unlink()
            made["keyframe"] = [out]
    if "ppro" in wanted and folders["ppro"]:
        folders["ppro"].mkdir(parents=True, exist_ok=True)
        out = folders["ppro"] / f"{stem}.mov"
        run(["ffmpeg", "-v", "error", "-y", "-i", str(source), "-vf", "scale=320:180", "-c:v", "libx264",
             "-preset", "ultrafast", "-c:a", "aac", str(out)])
        made["ppro"] = [out]
    paths = {name: [unc_of(p) for p in files] for name, files in made.items()}
    if "original" in wanted:
        paths["original"] = [job["source"]]
    mode = job["script"].get("paths")
    if mode == "outside_share" and "lowres" in paths:
        paths["lowres"] = [r"\\elsewhere\media" + p[len(Options.share.rstrip("\\")):] for p in paths["lowres"]]
    elif mode == "outside_folder" and "lowres" in paths:
        paths["lowres"] = [job["source"]]  # a forged answer: the original itself
    return paths


# ---- the Vantage calls -------------------------------------------------------------------------

class Handler(JsonHandler):
    def xml(self, status, body):
        return self.answer(status, body, "application/xml; charset=utf-8")

    def unknown(self, what):
        return self.xml(400, xml_doc("Fault", f"<Reason>{escape(what)}</Reason>"))

    def chosen_mode(self, path):
        with STATE.lock:
            mode = dict(STATE.mode) if STATE.mode else None
        if not mode or not mode.get("mode"):
            return None
        call = mode.get("call")
        if call and not re.search(call, path):
            return None
        return mode["mode"]

    def vantage(self, method, path, query):
        with STATE.lock:
            STATE.requests.append({"method": method, "path": path, "query": query})
        mode = self.chosen_mode(path)
        if mode == "silence":
            time.sleep(3600)
            return None
        if mode == "500":
            return self.xml(500, xml_doc("Fault", "<Reason>Internal error</Reason>"))
        if mode == "garbage":
            return self.answer(200, "<html><body>Service Unavailable", "text/html")
        one = lambda k: (query.get(k) or [""])[0]  # noqa: E731
        ident = one("identifier")

        if method == "GET" and path == "/WorkflowRest/GetWorkflowVariableRequirements":
            return self.xml(200, variables_document())
        if method == "POST" and path == "/SubmitRest/SubmitFile":
            return self.submit(one("workflowIdentifier"), one("sourceFilename"), one("jobName"), one("context"),
                               mode == "no_guid")
        if method == "GET" and path == "/WorkflowRest/GetJobsForWorkflow":
            with STATE.lock:
                ids = [g for g, j in STATE.jobs.items() if j["workflow"] == ident and not j["script"].get("forget")]
            body = "".join(f"<JobType><Identifier>{g}</Identifier><Name>{escape(STATE.jobs[g]['name'])}</Name>"
                           f"</JobType>" for g in ids)
            return self.xml(200, xml_doc("ArrayOfJobType", body))
        if path.startswith("/JobRest/"):
            with STATE.lock:
                job = STATE.jobs.get(ident)
                known = job is not None and not job["script"].get("forget")
            if not known:
                return self.unknown(f"No job {ident}")
            return self.job_call(path, job)
        if method == "GET" and path == "/ContentRest/GetContentMedia":
            with STATE.lock:
                job = next((j for j in STATE.jobs.values() if j["content"] == ident), None)
            if job is None or job["paths"] is None:
                return self.unknown(f"No content {ident}")
            order = ["ppro", "lowres", "original", "keyframe_map", "keyframe"]
            body = "".join(f"<ItemType><Identifier>{ident}-{name}</Identifier><Item><Name>{name}</Name></Item>"
                           f"</ItemType>" for name in order if name in job["paths"])
            return self.xml(200, xml_doc("ArrayOfItemType", body))
        if method == "GET" and path == "/ItemRest/GetItemFilePaths":
            with STATE.lock:
                found = None
                for j in STATE.jobs.values():
                    for name, paths in (j["paths"] or {}).items():
                        if f"{j['content']}-{name}" == ident:
                            found = paths
            if found is None:
                return self.unknown(f"No item {ident}")
            body = "".join(f"<string>{escape(p)}</string>" for p in found)
            return self.xml(200, xml_doc("ArrayOfstring", body, ns="b"))
        return self.unknown(f"No call {method} {path}")

    def submit(self, workflow, source, name, context, no_guid):
        try:
            variables = read_variables(context)
        except ET.ParseError as e:
            return self.unknown(f"context is not XML: {e}")
        guid = str(uuid.uuid4())
        with STATE.lock:
            script = json.loads(json.dumps(STATE.script))
            STATE.submissions.append({"workflow": workflow, "source": source, "job_name": name,
                                      "variables": variables, "guid": None if no_guid else guid})
            if not no_guid:
                STATE.jobs[guid] = {"workflow": workflow, "source": source, "name": name, "variables": variables,
                                    "script": script, "state_index": -1, "content": str(uuid.uuid4()),
                                    "paths": None}
        if no_guid:
            return self.xml(200, xml_doc("SubmitResult", "<Accepted>true</Accepted>", ns="ser"))
        return self.xml(200, xml_doc("guid", guid, ns="ser"))

    def job_call(self, path, job):
        script = job["script"]
        states = script.get("states") or ["Active"]
        if path == "/JobRest/GetJobState":
            with STATE.lock:
                job["state_index"] = min(job["state_index"] + 1, len(states) - 1)
                state = states[job["state_index"]]
            if state == "Complete" and job["paths"] is None:
                try:
                    paths = write_outputs(job)
                except (subprocess.CalledProcessError, OSError) as e:
                    detail = getattr(e, "stderr", b"") or b""
                    sys.stderr.write(f"outputs failed: {e} {detail.decode(errors='replace')}\n")
                    paths = {}
                with STATE.lock:
                    job["paths"] = paths
            return self.xml(200, xml_doc("WorkflowJobState", state))
        index = max(job["state_index"], 0)
        if path == "/JobRest/GetPercentageJobCompleted":
            progress = script.get("progress") or [0]
            return self.xml(200, xml_doc("int", str(progress[min(index, len(progress) - 1)])))
        if path == "/JobRest/GetJobErrorMessage":
            return self.xml(200, xml_doc("string", escape(script.get("error", ""))))
        if path == "/JobRest/GetContentsForJob":
            body = f"<ContentType><Identifier>{job['content']}</Identifier></ContentType>" if job["paths"] else ""
            return self.xml(200, xml_doc("ArrayOfContentType", body))
        if path == "/JobRest/GetJob":
            return self.xml(200, xml_doc("JobType", f"<Identifier>{escape(job['name'])}</Identifier>"))
        return self.unknown(f"No call {path}")

    # ---- routing ----
    def route(self, method):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query, keep_blank_values=True)
        if parts.path.startswith("/_fake/"):
            return self.control(method, parts.path)
        if method == "POST":
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
        return self.vantage(method, parts.path, query)

    def control(self, method, path):
        if method == "POST" and path == "/_fake/script":
            chosen = self.body()
            with STATE.lock:
                if chosen.get("job"):
                    job = STATE.jobs.get(chosen.pop("job"))
                    if job is None:
                        return self.answer(404, json.dumps({"error": "no such job"}))
                    job["script"].update(chosen)
                else:
                    STATE.script = dict(DEFAULT_SCRIPT, **chosen)
            return self.answer(200, "{}")
        if method == "POST" and path == "/_fake/mode":
            chosen = self.body()
            with STATE.lock:
                STATE.mode = chosen if chosen.get("mode") else None
            return self.answer(200, "{}")
        if method == "POST" and path == "/_fake/reset":
            self.body()
            STATE.reset()
            return self.answer(200, "{}")
        if method == "GET" and path in ("/_fake/submissions", "/_fake/requests", "/_fake/jobs"):
            with STATE.lock:
                value = {"/_fake/submissions": STATE.submissions, "/_fake/requests": STATE.requests,
                         "/_fake/jobs": STATE.jobs}[path]
                text = json.dumps(value, default=str)
            return self.answer(200, text)
        return self.answer(404, json.dumps({"error": "no such route"}))

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")


def serve_tls(cert, key, host, port, exit_with_parent):
    """serve() of tests/fakes/serve.py over HTTPS with `cert` and `key`."""
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop(_signum, _frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if exit_with_parent:
        parent = os.getppid()

        def watch_parent():
            while os.getppid() == parent:
                time.sleep(0.5)
            stop(None, None)

        threading.Thread(target=watch_parent, daemon=True).start()
    bound_host, bound_port = server.server_address[:2]
    sys.stdout.write(f"LISTENING https://{bound_host}:{bound_port}\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, add_help=False)
    parser.add_argument("--share", required=True)
    parser.add_argument("--mount", required=True)
    parser.add_argument("--tls-cert", help="serve HTTPS with this PEM certificate (and --tls-key)")
    parser.add_argument("--tls-key")
    own, rest = parser.parse_known_args(argv)
    Options.share = own.share
    Options.mount = pathlib.Path(own.mount).resolve()
    if own.tls_cert:
        common = argparse.ArgumentParser(add_help=False)
        common.add_argument("--host", default="127.0.0.1")
        common.add_argument("--port", type=int, default=0)
        common.add_argument("--exit-with-parent", action="store_true")
        net = common.parse_args(rest)
        return serve_tls(own.tls_cert, own.tls_key, net.host, net.port, net.exit_with_parent)
    return serve(Handler, __doc__, rest)


if __name__ == "__main__":
    sys.exit(main())
