"""The README's run command tried as a new user would: `scripts/run-demo`
starts the gateway against the cloud fake, its storage serving files to other
gateways over HTTPS on loopback, and prints a healthcheck line
(`curl --cacert <the storage's .crt> https://127.0.0.1:<port>/v1/healthcheck/`)
that answers {"status": "Ok"} once the file server runs; Ctrl-C then stops it
all. The demo lives in the test's own folder (TSG_DEMO_DIR) and uses the
binary under test (TSG_DEMO_BUILD_DIR, a folder holding a link to it that is
newer than every source, so the script never builds)."""
import json
import os
import pathlib
import re
import shlex
import signal
import subprocess
import time
import urllib.request

from gateway_harness import ROOT, TIME_SCALE, session_processes, wait_for

CURL_LINE = re.compile(r"^\s*(curl --cacert \S+ https://127\.0\.0\.1:\d+/v1/healthcheck/)\s*$", re.M)


def processes_naming(folder):
    """pids of the live processes whose command line names `folder` (the
    demo's fake and s3rver run in sessions of their own)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if str(folder).encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_run_demo_serves_the_healthcheck_over_https(tmp_path, brennick):
    demo = tmp_path / "demo"
    build = tmp_path / "build"
    build.mkdir()
    (build / "brennick").symlink_to(pathlib.Path(brennick).resolve())
    env = dict(os.environ, TSG_DEMO_DIR=str(demo), TSG_DEMO_BUILD_DIR=str(build),
               TSG_TEST_TIME_SCALE=TIME_SCALE, ASAN_OPTIONS="detect_leaks=0")
    out_path = tmp_path / "run-demo.out"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([str(ROOT / "scripts" / "run-demo")], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, cwd=str(tmp_path), start_new_session=True)

    def output():
        return out_path.read_text(errors="replace")

    def wait(predicate, timeout, what, step=0.2):
        try:
            return wait_for(predicate, timeout=timeout, step=step, what=what)
        except AssertionError as exc:
            raise AssertionError(f"{exc}; run-demo printed:\n{output()}") from None
    try:
        match = wait(lambda: proc.poll() is None and CURL_LINE.search(output()), 30, "the healthcheck line")
        command = match.group(1)
        argv = shlex.split(command)
        cert = pathlib.Path(argv[2])
        assert cert.parent.parent == demo / "data" and cert.suffix == ".crt"

        # The line as printed, once the file server has made its certificate and listens.
        answers = []

        def healthy():
            if proc.poll() is not None or not cert.exists():
                return False
            r = subprocess.run(argv + ["-sS", "--noproxy", "*", "--max-time", "5"], capture_output=True, text=True)
            answers.append((r.returncode, r.stdout, r.stderr))
            return r.returncode == 0 and r.stdout
        try:
            body = wait(healthy, 30, "the healthcheck", step=0.5)
        except AssertionError as exc:
            raise AssertionError(f"{exc}\nlast curl answers: {answers[-3:]}") from None
        assert json.loads(body) == {"status": "Ok"}
        # The storage's pair: its key beside it, owner-only.
        key = cert.with_suffix(".key")
        assert key.exists() and (key.stat().st_mode & 0o077) == 0
        # ... published in the cloud as the storage's public identity.
        url = re.search(r"^Cloud fake at (http://127\.0\.0\.1:\d+) ", output(), re.M).group(1)
        no_proxy = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with no_proxy.open(url + "/_fake/state", timeout=10) as resp:
            storages = json.loads(resp.read())["storages"]
        storages = storages.values() if isinstance(storages, dict) else storages
        identities = [(s.get("settings") or {}).get("public_identity") for s in storages]
        assert cert.read_text() in identities

        # Ctrl-C in the terminal: the whole foreground group gets SIGINT.
        os.killpg(proc.pid, signal.SIGINT)
        assert proc.wait(60) == 0, output()
        text = output()
        assert "Cloud fake stopped." in text
        assert "brennick exited with code 0" in text
        r = subprocess.run(argv + ["-sS", "--noproxy", "*", "--max-time", "5"], capture_output=True, text=True)
        assert r.returncode != 0  # the file server is gone
    finally:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGINT)
                proc.wait(20)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        kill_all(session_processes(proc.pid))
        kill_all(processes_naming(demo))
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        deadline = time.monotonic() + 10
        while processes_naming(demo) and time.monotonic() < deadline:
            time.sleep(0.1)
