"""Route registry, request object and answer helpers of the cloud fake.

A route is one function registered with ``@route(method, path_regex)``. The
regex is matched in full against the request path as sent (query excluded);
named groups reach the handler, percent-decoded, as ``req.params``. A handler receives the state and the
request and returns ``(status, body)`` or ``(status, body, headers)``; ``body``
is JSON-encoded unless it is ``bytes`` or ``None`` (empty answer).

Handlers run with the state lock held, so they may read and change the state
freely but must not sleep.
"""
import re
from urllib.parse import parse_qs, unquote

ROUTES = []          # list of (method, compiled regex, handler, auth)

API_PREFIX = "/API/"


def route(method, path, auth=True):
    """Registers a handler for ``method`` on ``path`` (a regex on the full path).

    Paths of cloud routes start with ``/API/``; ``auth`` False serves a route
    without the App-ID / Auth-Token check (object-storage style URLs).
    """
    compiled = re.compile(path + r"\Z")

    def register(func):
        ROUTES.append((method.upper(), compiled, func, auth))
        return func
    return register


def api(method, path, auth=True):
    """Same as ``route`` with the ``/API/`` prefix added: ``@api("GET", r"files/v1/...")``."""
    return route(method, re.escape(API_PREFIX) + path.lstrip("/"), auth=auth)


def find_route(method, path):
    """Returns (handler, params, auth) for the request, or (None, None, allowed?)."""
    path_matched = False
    for m, regex, func, auth in ROUTES:
        match = regex.match(path)
        if not match:
            continue
        path_matched = True
        if m == method or m == "*":
            # Segments are matched encoded (an escaped "/" stays inside its
            # segment) and handed to the handler decoded.
            return func, {k: unquote(v) for k, v in match.groupdict().items()}, auth
    return None, None, path_matched


class Request:
    """A parsed request: ``method``, ``path``, ``query`` (name -> list of
    values), ``headers`` (case-insensitive mapping), ``raw`` (bytes), ``json``
    (parsed body, or None), ``params`` (the route's named groups), ``base_url``
    (scheme, host and port of this fake)."""

    def __init__(self, method, path, query_string, headers, raw, base_url):
        self.method = method
        self.path = path
        self.query = parse_qs(query_string, keep_blank_values=True)
        self.headers = headers
        self.raw = raw
        self.base_url = base_url
        self.params = {}
        self.json = None
        self.json_error = None
        if raw:
            try:
                import json
                self.json = json.loads(raw.decode("utf-8"))
            except (ValueError, UnicodeDecodeError) as exc:
                self.json_error = str(exc)

    def arg(self, name, default=None):
        """The last value of query parameter ``name``, or ``default``."""
        values = self.query.get(name)
        return values[-1] if values else default

    def args(self, name):
        """All values of query parameter ``name`` (repeated keys)."""
        return list(self.query.get(name, []))

    def flag(self, name, default=False):
        """A query boolean as the gateway sends it ("True"/"False")."""
        value = self.arg(name)
        if value is None:
            return default
        return value.strip().lower() in ("true", "1", "yes")

    def int_arg(self, name, default):
        value = self.arg(name)
        if value is None or value == "":
            return default
        try:
            return int(value)
        except ValueError:
            raise HttpError(400, {"errors": {name: ["A valid integer is required."]}})

    def body(self):
        """The JSON body as an object ({} when empty); 400 when it is not JSON."""
        if not self.raw:
            return {}
        if self.json_error is not None:
            raise HttpError(400, {"errors": ["Invalid JSON body: " + self.json_error]})
        return self.json


class HttpError(Exception):
    """Raised by handlers to answer with an error status and body."""

    def __init__(self, status, body=None, headers=None):
        super().__init__(status)
        self.status = status
        self.body = body if body is not None else {"errors": [default_reason(status)]}
        self.headers = headers or {}


def default_reason(status):
    return {400: "Bad request", 401: "Authentication credentials were not provided",
            403: "Permission denied", 404: "Not found", 405: "Method not allowed",
            409: "Conflict", 423: "Locked"}.get(status, "Error")


def not_found(what="Not found"):
    return HttpError(404, {"errors": [what]})


def require(body, *keys):
    """Raises 400 naming the keys of ``body`` that are absent."""
    missing = [k for k in keys if k not in body]
    if missing:
        raise HttpError(400, {"errors": {k: ["This field is required."] for k in missing}})


def page_by_number(req, records, default_per_page=100):
    """``page`` / ``per_page`` paging (pages from 1): {"objects", "total", "page", "per_page"}."""
    page = max(1, req.int_arg("page", 1))
    per_page = max(1, req.int_arg("per_page", default_per_page))
    start = (page - 1) * per_page
    return {"objects": records[start:start + per_page], "total": len(records),
            "page": page, "per_page": per_page}


def page_after_id(req, state, table, records, default_per_page=100):
    """``last_id`` / ``per_page`` paging: the records created after the record
    ``last_id`` (which may be gone), in creation order."""
    per_page = max(1, req.int_arg("per_page", default_per_page))
    last_id = req.arg("last_id")
    if last_id:
        records = [r for r in records if state.after(table, r["id"], last_id)]
    return {"objects": records[:per_page], "total": len(records), "per_page": per_page}
