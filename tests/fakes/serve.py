"""The process side shared by the small stand-in servers under tests/fakes:
the command line (--host, --port, --exit-with-parent), the "LISTENING <url>"
first stdout line, and a stop on SIGTERM, SIGINT or the parent's end.
Python standard library only."""
import argparse
import os
import signal
import sys
import threading
import time
from http.server import ThreadingHTTPServer


def serve(handler, description, argv=None, on_stop=None):
    """Serves `handler` until stopped; `on_stop()` runs first at the stop
    (to release held answers). Returns the exit code."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-parent", action="store_true")
    args = parser.parse_args(argv)
    server = ThreadingHTTPServer((args.host, args.port), handler)
    server.daemon_threads = True

    def stop(_signum, _frame):
        if on_stop:
            on_stop()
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
    sys.stdout.write(f"LISTENING http://{host}:{port}\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0
