#!/usr/bin/python3
"""What a user sees fetching one large file (2 GiB by default) with
`curl -o /dev/null`: (a) from the running gateway's file server through a URL
the cloud fake signs for a transfer, and (b) from nginx (Debian) serving the
same file over HTTPS with the gateway's own certificate and key on another
loopback port. Each is fetched a few times, alternating; the best and the
median of each, and the ratio file server / nginx (goal: 0.8 or more), are
printed. The page cache is warmed first, so both read the file from memory.

    TSG_BINARY_DIR=build/release bench/file_server_bench.py [MiB] [runs]

Build the binary with
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSG_SANITIZE=OFF
    cmake --build build/release --target brennick
nginx: `apt-get install nginx` (done here when it is missing and this runs as
root). Everything runs in a temporary folder on a real disk (TMPDIR when it
is not a tmpfs, else /var/tmp) that is removed afterwards; nginx gets its own
configuration, pid and log files there and is stopped at the end.
"""
import hashlib
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import DEFAULT_AGENTS, Gateway, session_processes, wait_for  # noqa: E402

MIB = 1024 * 1024
SLEEP_TIME = 5  # the shipped default
FOLDER = "media"
NAME = "big.bin"
NGINX = "/usr/sbin/nginx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def filesystem_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", str(path)], check=True, capture_output=True,
                          text=True).stdout.strip()


def bench_root():
    """A folder on a real disk for the run (never a tmpfs)."""
    for candidate in (os.environ.get("TMPDIR"), "/var/tmp", str(HERE.parent / "build")):
        if candidate and os.path.isdir(candidate) and filesystem_type(candidate) not in ("tmpfs", "ramfs"):
            return pathlib.Path(tempfile.mkdtemp(prefix="file_server_bench_", dir=candidate))
    sys.exit("no folder on a real disk found (set TMPDIR)")


def make_file(path, size):
    block = os.urandom(MIB)
    md5 = hashlib.md5()
    with open(path, "wb") as out:
        for i in range(size // MIB):
            chunk = hashlib.sha256(i.to_bytes(8, "little")).digest() + block[32:]
            out.write(chunk)
            md5.update(chunk)
        out.flush()
        os.fsync(out.fileno())
    return md5.hexdigest()


def warm(path):
    with open(path, "rb") as f:
        while f.readinto(bytearray(8 * MIB)):
            pass


def ensure_nginx():
    if os.path.exists(NGINX):
        return
    if os.geteuid() != 0:
        sys.exit("nginx is not installed: run `apt-get install nginx` (as root)")
    print("Installing nginx (apt-get install nginx) ...", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "nginx"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    if not os.path.exists(NGINX):
        sys.exit("nginx did not install")


class Nginx:
    """nginx serving `root` over HTTPS on 127.0.0.1:`port`, with its
    configuration, pid, logs and temporary folders in `folder`."""

    def __init__(self, folder, root, port, cert, key):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.proc = None
        user = "user root root;" if os.geteuid() == 0 else ""
        f = self.folder
        (f / "nginx.conf").write_text(f"""
{user}
daemon off;
master_process on;
worker_processes 1;
pid {f}/nginx.pid;
error_log {f}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log {f}/access.log;
    client_body_temp_path {f}/body;
    proxy_temp_path {f}/proxy;
    fastcgi_temp_path {f}/fastcgi;
    uwsgi_temp_path {f}/uwsgi;
    scgi_temp_path {f}/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name 127.0.0.1;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        root {root};
    }}
}}
""")

    def start(self):
        args = [NGINX, "-p", str(self.folder), "-e", str(self.folder / "error.log"),
                "-c", str(self.folder / "nginx.conf")]
        subprocess.run(args + ["-t", "-q"], check=True)
        self.log = open(self.folder / "nginx.out", "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

        def up():
            if self.proc.poll() is not None:
                sys.exit(f"nginx exited: {(self.folder / 'error.log').read_text(errors='replace')}")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for(up, timeout=15, what="nginx listening")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # fast shutdown: the workers end with the master
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        for pid in session_processes(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.log.close()
        self.proc = None


def curl(url, cacert, size):
    """Seconds of one `curl -o /dev/null` of the whole file."""
    began = time.monotonic()
    result = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", str(cacert), "-o", "/dev/null",
                             "-w", "%{http_code} %{size_download}", url],
                            capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - began
    code, got = (result.stdout.split() + ["", ""])[:2]
    if result.returncode != 0 or code != "200" or int(got or 0) != size:
        sys.exit(f"curl {url} failed: rc {result.returncode}, status {code}, {got} of {size} bytes; "
                 f"{result.stderr.strip()}")
    return seconds


def signed_url(gw, transfer_id, file_id):
    status, body, _ = gw.cloud.call("POST", f"/API/files/v1/transfers/{transfer_id}/urls/", {})
    if status != 200:
        sys.exit(f"the cloud fake signed no URL: {status} {body}")
    return f"{body['url']}&file_id={file_id}"


def main():
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if not binary.exists():
        sys.exit(f"no gateway binary at {binary} (set TSG_BINARY_DIR; see the build lines above)")
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    ensure_nginx()
    size = mib * MIB
    tmp = bench_root()
    gw = nginx = None
    try:
        print(f"bench folder {tmp} ({filesystem_type(tmp)}):", flush=True)
        subprocess.run(["df", "-h", str(tmp)], check=True)
        port, nginx_port = free_port(), free_port()
        # The serving gateway does not scan: the file is known to the cloud
        # only (its row is made from the cloud records at the first request).
        gw = Gateway(tmp / "gw", binary, sleep_time=SLEEP_TIME,
                     settings={"storage_addr": f"https://127.0.0.1:{port}", "scan": False})
        path = gw.mount / FOLDER / NAME
        print(f"writing {mib} MiB to {path} ...", flush=True)
        md5 = make_file(path, size)

        gw.start_cloud()
        puller = gw.cloud.add_storage(mount_point=str(tmp / "puller"), scan_directories=["media"],
                                      name="pulling-storage")
        asset, fmt, file_set, file_id, transfer_id = (str(uuid.uuid1()) for _ in range(5))
        gw.cloud.seed({
            "assets": [{"id": asset, "status": "ACTIVE", "title": NAME}],
            "formats": [{"id": fmt, "asset_id": asset, "name": "ORIGINAL", "status": "ACTIVE"}],
            "file_sets": [{"id": file_set, "asset_id": asset, "format_id": fmt, "storage_id": gw.storage_id,
                           "status": "ACTIVE", "name": "big", "base_dir": FOLDER}],
            "files": [{"id": file_id, "asset_id": asset, "file_set_id": file_set, "format_id": fmt,
                       "storage_id": gw.storage_id, "name": NAME, "original_name": NAME,
                       "directory_path": FOLDER, "type": "FILE", "size": size, "status": "CLOSED",
                       "checksum": md5}],
            "transfers_to": [{"id": transfer_id, "job_id": str(uuid.uuid1()), "priority": 5,
                              "transfer_type": "GENERAL", "destination_storage_id": puller["id"],
                              "original_storage_id": gw.storage_id, "asset_id": asset, "format_id": fmt,
                              "file_set_id": file_set, "component_ids": [],
                              "destination_directory_path": "media", "destination_filename": NAME,
                              "destination_file_set_name": "big"}],
        })
        gw.start()
        gw.wait_agents(DEFAULT_AGENTS + ["file_server"], timeout=120)
        storage = gw.data_dir / gw.storage_id
        cert, key = storage / "local-storage.crt", storage / "local-storage.key"
        health = f"https://127.0.0.1:{port}/v1/healthcheck/"

        def healthy():
            if not cert.exists():
                return False
            r = subprocess.run(["curl", "-s", "--noproxy", "*", "--cacert", str(cert), health],
                               capture_output=True, text=True)
            return r.returncode == 0 and '"Ok"' in r.stdout
        wait_for(healthy, timeout=120, step=0.5, what="the file server's healthcheck")

        nginx = Nginx(tmp / "nginx", gw.mount, nginx_port, cert, key)
        nginx.start()
        nginx_url = f"https://127.0.0.1:{nginx_port}/{FOLDER}/{NAME}"

        warm(path)
        # One untimed fetch each: the gateway's file row is made, both caches warm.
        curl(signed_url(gw, transfer_id, file_id), cert, size)
        curl(nginx_url, cert, size)
        times = {"file server": [], "nginx": []}
        for i in range(runs):
            # A fresh signed URL each time, as a user gets one: the cloud checks run again.
            times["file server"].append(curl(signed_url(gw, transfer_id, file_id), cert, size))
            times["nginx"].append(curl(nginx_url, cert, size))
            print(f"run {i + 1}: file server {size / 1e6 / times['file server'][-1]:.0f} MB/s, "
                  f"nginx {size / 1e6 / times['nginx'][-1]:.0f} MB/s", flush=True)

        def rate(seconds):
            return size / 1e6 / seconds
        best = {k: rate(min(v)) for k, v in times.items()}
        median = {k: rate(statistics.median(v)) for k, v in times.items()}
        print(f"file of {mib} MiB, {runs} runs each, curl -o /dev/null over HTTPS on loopback")
        for k in times:
            print(f"{k:12}: best {best[k]:.0f} MB/s, median {median[k]:.0f} MB/s")
        print(f"ratio file server / nginx: best {best['file server'] / best['nginx']:.2f}, "
              f"median {median['file server'] / median['nginx']:.2f} (goal 0.80 or more)")
    finally:
        if nginx is not None:
            nginx.stop()
        if gw is not None:
            gw.kill_everything()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
