"""B2 upload URLs and large files that point at the B2 bucket stand-in
(tests/fakes/b2/server.py), with tokens made the way it checks them.

A seed row ``b2_peers`` with id ``default`` switches it on::

    {"b2_peers": [{"id": "default", "url": "http://127.0.0.1:PORT",
                   "bucket": "tsg", "key": "..."}]}

Then file records of B2 storages (read one by one, created, listed in a file
set) and temporary files of B2 storages carry ``upload_url`` (a small-file
upload URL of the stand-in, a new one with its own token each time),
``upload_credentials`` ``{"authorizationToken": ...}``, ``upload_method``
"POST", ``upload_filename`` (the record's key: its ``object_key`` when
seeded, else "files/<id>"; a temporary file: "<directory_path>/<name>") and
``url`` (the stand-in's download URL of the key's latest version).

The b2 multipart routes (multipart.py) start, finish and cancel a large file
of that key on the stand-in through its API calls, hand out part URLs with
their tokens (a new pair per call), and keep one ``b2_calls`` record per call
(``call``: start, part_url, finish or cancel; ``file_id``, ``temporary``,
``key``, ``upload_file_id``, ``sha1_list``, ``status``: the stand-in's
answer status). Tokens are never kept in the state.
"""
import hashlib
import hmac
import json
import urllib.error
import urllib.request
import uuid
from urllib.parse import quote

from routing import HttpError

# The stand-in is on loopback: never through a proxy of the environment.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def peer(state):
    return state.get("b2_peers", "default") if state is not None else None


def for_storage(state, storage_id):
    """The peer row when one is seeded and ``storage_id`` is a B2 storage."""
    row = peer(state)
    storage = state.get("storages", storage_id) if row and storage_id else None
    if storage is not None and storage.get("method") == "B2":
        return row
    return None


def token(row, text):
    """The stand-in's token of ``text`` (hex HMAC-SHA256 under the row's key)."""
    return hmac.new(row["key"].encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest()


def download_url(row, name):
    return (f"{row['url'].rstrip('/')}/file/{row['bucket']}/{quote(name, safe='/')}"
            f"?Authorization={token(row, 'download:' + name)}")


def file_urls(row, name):
    """A fresh small-file upload URL and token for ``name``, and its download URL."""
    url_id = uuid.uuid4().hex
    return {"upload_url": f"{row['url'].rstrip('/')}/b2api/upload/{row['bucket']}/{url_id}",
            "upload_credentials": {"authorizationToken": token(row, f"upload:{url_id}")},
            "upload_method": "POST", "upload_filename": name, "url": download_url(row, name)}


def add_file_urls(state, view, record, name):
    """Gives ``view`` the B2 upload fields when ``record`` is of a B2 storage
    backed by the stand-in."""
    row = for_storage(state, record.get("storage_id"))
    if row is not None:
        view.pop("multipart_upload_url", None)
        view.update(file_urls(row, name))
    return view


def call(row, name, body):
    """One API call of the stand-in; answers (status, JSON answer)."""
    request = urllib.request.Request(
        f"{row['url'].rstrip('/')}/b2api/v2/{name}", data=json.dumps(body).encode("utf-8"), method="POST",
        headers={"Authorization": token(row, "account"), "Content-Type": "application/json"})
    try:
        with _OPENER.open(request, timeout=30) as answer:
            return answer.status, json.loads(answer.read() or b"{}")
    except urllib.error.HTTPError as err:
        raw = err.read()
        try:
            return err.code, json.loads(raw or b"{}")
        except ValueError:
            return err.code, {"message": raw.decode("utf-8", "replace")}
    except OSError as err:
        return 502, {"message": f"the B2 stand-in did not answer: {err}"}


def checked(status, answer):
    """``answer`` when the call succeeded; otherwise the stand-in's status
    and message as a cloud error."""
    if status >= 400:
        raise HttpError(status, {"errors": [answer.get("message") or answer.get("code") or "B2 call failed"],
                                 "b2_code": answer.get("code")})
    return answer
