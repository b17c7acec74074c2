"""The foreground program's command line and configuration start-up."""
import http.server
import json
import os
import subprocess
import threading

import pytest


def run(brennick, *args, timeout=60, **kwargs):
    return subprocess.run([str(brennick), *args], capture_output=True, text=True, timeout=timeout, **kwargs)


def write_config(tmp_path, body):
    path = tmp_path / "config.ini"
    path.write_text("[main]\n" + body)
    return path


@pytest.fixture
def env(tmp_path):
    """Keeps the gateway's folders inside the test's temporary folder."""
    e = dict(os.environ)
    e["TMPDIR"] = str(tmp_path)
    e["TSG_LOG_DIR"] = str(tmp_path / "log")
    e["TSG_RUN_DIR"] = str(tmp_path / "run")
    return e


def test_version(brennick):
    out = run(brennick, "--version")
    assert out.returncode == 0
    assert out.stdout.strip().startswith("tarnel Storage Gateway, version ")


def test_usage_error_exits_two(brennick):
    out = run(brennick, "--no-such-option")
    assert out.returncode == 2
    assert "error: unrecognized arguments: --no-such-option" in out.stderr


@pytest.mark.parametrize(
    "body, message",
    [
        ("app_id = a\ntarnel_url = http://c\nauth_token = t\nstorage_id = s\nsleep_time = 0\n",
         "sleep-time must be at least 1"),
        ("app_id = a\ntarnel_url = http://c\nauth_token = t\nstorage_id = s\ntimeout = 10\n",
         "timeout must be between 30 and 3600"),
        ("tarnel_url = http://c\nauth_token = t\nstorage_id = s\n", "app-id is missing or empty!"),
    ],
)
def test_bad_config_exits_one_with_message(brennick, tmp_path, env, body, message):
    path = write_config(tmp_path, body)
    out = run(brennick, "--config", str(path), env=env)
    assert out.returncode == 1
    assert f"Failed to configure application: {message}" in out.stderr


REQUIRED = b"app_id = a\ntarnel_url = http://c\nauth_token = t\nstorage_id = s\n"


def test_value_that_is_not_utf8_is_refused_with_its_key(brennick, tmp_path, env):
    path = tmp_path / "config.ini"
    path.write_bytes(b"[main]\n" + REQUIRED + b"root_collection_id = Artist \xc3\x28 name\n")
    out = run(brennick, "--config", str(path), env=env, errors="replace")
    assert out.returncode == 1
    assert "Failed to configure application: root-collection-id: value is not UTF-8 text" in out.stderr
    assert "Supervisor failed" not in out.stderr


def test_data_location_too_long_for_sqlite_is_refused(brennick, tmp_path, env):
    # Each component is a valid name; the database paths exceed what SQLite opens.
    location = tmp_path.joinpath(*(["d" * 200] * 3))
    path = tmp_path / "config.ini"
    path.write_bytes(b"[main]\n" + REQUIRED + f"data_location = {location}\n".encode())
    out = run(brennick, "--config", str(path), env=env, errors="replace")
    assert out.returncode == 1
    assert f'Failed to configure application: data-location "{location}" is too long' in out.stderr
    assert "SQLite opens at most 512" in out.stderr


def test_missing_config_needs_required_options(brennick, tmp_path, env):
    missing = str(tmp_path / "missing.ini")
    out = run(brennick, "--config", missing, "--app-id", "a", "--tarnel-url", "http://c", env=env)
    assert out.returncode == 1
    assert "Failed to configure application: Config file does not exists or empty!" in out.stderr


def test_auth_token_not_in_process_list(brennick, tmp_path, env):
    """While the configuration probes LucidLink, /proc/<pid>/cmdline lacks the token."""
    host = "127.0.0.91"
    seen = {}
    proc_holder = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            pid = proc_holder["proc"].pid
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                seen["cmdline"] = f.read()
            body = json.dumps({"ports": []}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    try:
        server = http.server.HTTPServer((host, 7776), Handler)
    except OSError as e:
        pytest.skip(f"cannot listen on {host}:7776: {e}")
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    token = "e2e-secret-token-value"
    path = write_config(tmp_path, "app_id = a\ntarnel_url = http://c\nstorage_id = s\n"
                                  f"enable_lucidlink_upload_api = true\nlucidlink_host = {host}\n")
    try:
        proc = subprocess.Popen([str(brennick), "--config", str(path), "--auth-token", token],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        proc_holder["proc"] = proc
        try:
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        server.shutdown()
        server.server_close()
    assert "cmdline" in seen, err
    assert b"--auth-token" in seen["cmdline"]
    assert token.encode() not in seen["cmdline"]
    # The instance on port 7778 is not running: the start stops with the LucidLink error.
    assert proc.returncode == 1
    assert f"unable to connect to http://{host}:7778, make sure LucidLink is running" in err
    assert token not in err
