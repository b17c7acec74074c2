"""Azure Blob URLs that point at a real azurite container, signed as shared
access signatures with the account key (azurite's development account by
default).

A seed row ``azure_peers`` with id ``default`` switches it on::

    {"azure_peers": [{"id": "default",
                      "endpoint": "http://127.0.0.1:10000/devstoreaccount1",
                      "container": "tsg"}]}

(``account`` and ``key`` may be given; they default to azurite's.) Then a
file record of an AZURE storage that has an ``object_key`` is answered with a
``url`` signed for reading that blob (see catalogue.file_view). File records
of AZURE storages (at their ``object_key``, else "files/<id>"), temporary
files of AZURE storages (at their folder and name) and keyframes and proxies
made through ``method/AZURE/`` (at "<kind>/<id>/<name>") also carry an
``upload_url`` signed for creating and writing that blob (see file_urls). Deleting an AZURE file set ``immediately`` deletes its
blobs there, and the object size check of an AZURE storage's path reads the
blob's size from azurite (blob_size, delete_blob).
"""
import base64
import datetime
import hashlib
import hmac
import urllib.error
import urllib.request
from urllib.parse import quote, urlencode

ACCOUNT = "devstoreaccount1"
KEY = ("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr"
       "/KBHBeksoGMGw==")
VERSION = "2019-12-12"


def peer(state):
    return state.get("azure_peers", "default") if state is not None else None


def for_storage(state, storage_id):
    """The peer row when one is seeded and ``storage_id`` is an AZURE storage."""
    row = peer(state)
    storage = state.get("storages", storage_id) if row and storage_id else None
    if storage is not None and storage.get("method") == "AZURE":
        return row
    return None


def _sign(key, text):
    return base64.b64encode(hmac.new(base64.b64decode(key), text.encode("utf-8"), hashlib.sha256).digest()).decode()


def _expiry(seconds):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def blob_url(row, blob, permissions="r", seconds=3600):
    """A service SAS URL of ``blob`` in the row's container."""
    account, key = row.get("account", ACCOUNT), row.get("key", KEY)
    container = row["container"]
    expiry = _expiry(seconds)
    resource = f"/blob/{account}/{container}/{blob}"
    # sp, st, se, resource, si, sip, spr, sv, sr, snapshot time, rscc, rscd, rsce, rscl, rsct
    to_sign = "\n".join([permissions, "", expiry, resource, "", "", "", VERSION, "b", "", "", "", "", "", ""])
    query = urlencode({"sv": VERSION, "sr": "b", "sp": permissions, "se": expiry, "sig": _sign(key, to_sign)})
    return f"{row['endpoint'].rstrip('/')}/{container}/{quote(blob)}?{query}"


def account_query(account=ACCOUNT, key=KEY, permissions="rwdlac", seconds=3600):
    """An account SAS query for the blob service (containers and blobs)."""
    expiry = _expiry(seconds)
    # account, sp, ss, srt, st, se, sip, spr, sv
    to_sign = "\n".join([account, permissions, "b", "sco", "", expiry, "", "", VERSION, ""])
    return urlencode({"sv": VERSION, "ss": "b", "srt": "sco", "sp": permissions, "se": expiry,
                      "sig": _sign(key, to_sign)})


def add_file_urls(state, view, record, blob):
    """Gives ``view`` the SAS URLs of ``blob`` when ``record`` is of an AZURE
    storage backed by azurite."""
    row = for_storage(state, record.get("storage_id"))
    if row is not None:
        view.pop("multipart_upload_url", None)
        view.update(file_urls(row, blob), upload_credentials=None)
    return view


def file_urls(row, blob):
    """The write URL (create and write: Put Blob, Put Block, Put Block List)
    and the read URL of ``blob``."""
    return {"upload_url": blob_url(row, blob, permissions="cw"), "url": blob_url(row, blob)}


# Loopback only: never through a proxy of the environment.
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def blob_size(row, blob):
    """The size of ``blob`` (a HEAD to azurite), None when there is none."""
    request = urllib.request.Request(blob_url(row, blob, permissions="r", seconds=300), method="HEAD")
    try:
        with _NO_PROXY.open(request, timeout=10) as answer:
            return int(answer.headers.get("Content-Length", "0"))
    except urllib.error.HTTPError as err:
        if err.code == 404:
            return None
        raise


def delete_blob(row, blob):
    """Deletes ``blob`` from the row's container; an absent blob is no error."""
    request = urllib.request.Request(blob_url(row, blob, permissions="d", seconds=300), method="DELETE")
    try:
        with _NO_PROXY.open(request, timeout=10):
            pass
    except urllib.error.HTTPError as err:
        if err.code != 404:
            raise
