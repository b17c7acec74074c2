"""GCS URLs that point at the Google Cloud Storage bucket stand-in
(tests/fakes/gcs/server.py), signed the way it checks them.

A seed row ``gcs_peers`` with id ``default`` switches it on::

    {"gcs_peers": [{"id": "default", "url": "http://127.0.0.1:PORT",
                    "bucket": "tsg", "signing_key": "..."}]}

Then file records of GCS storages (read one by one, created, listed in a file
set, temporary files) carry ``upload_url`` (signed POST: a resumable start)
and ``url`` (signed GET) of the record's key (its ``object_key`` when seeded,
else "files/<id>"; a temporary file: "<directory_path>/<name>"); keyframes and
proxies of method GCS the same for "<keyframes|proxies>/<id>/<name>".

A composite upload's temporary objects lie under "<key>.components/":
component n is "<key>.components/part-<n>", group g of the composed pieces
"<key>.components/group-<g>". The component page (no ``upload_id``) gives each
component's ``key``, ``url`` (signed POST), ``download_url`` (signed GET) and
``delete_url`` (signed DELETE); the compose URL is the signed PUT of the group
(or, for ``parts_group`` null, of the record key) plus "&compose". The cleanup
route deletes every object under the prefix from the stand-in, as the cloud
does, and keeps a ``gcs_cleanups`` record of what was asked and deleted.
The object size check of a GCS storage's path is a HEAD to the stand-in.
"""
import hashlib
import hmac
import json
import urllib.error
import urllib.request
from urllib.parse import quote

from . import s3peer

COMPONENTS = ".components/"
# The stand-in is on loopback: never through a proxy of the environment.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def peer(state):
    return state.get("gcs_peers", "default") if state is not None else None


def for_storage(state, storage_id):
    """The peer row when one is seeded and ``storage_id`` is a GCS storage."""
    row = peer(state)
    storage = state.get("storages", storage_id) if row and storage_id else None
    if storage is not None and storage.get("method") == "GCS":
        return row
    return None


def bucket_url(row):
    return f"{row['url'].rstrip('/')}/{row['bucket']}"


def sign(row, method, key):
    """``<bucket url>/<key, percent-encoded>?signature=<hex HMAC-SHA256 of
    "METHOD:key">``, the stand-in's signed URL form."""
    text = f"{method.upper()}:{key}".encode("utf-8")
    digest = hmac.new(row["signing_key"].encode("utf-8"), text, hashlib.sha256).hexdigest()
    return f"{bucket_url(row)}/{quote(key, safe='')}?signature={digest}"


def file_urls(row, key):
    return {"upload_url": sign(row, "POST", key), "url": sign(row, "GET", key)}


def media_key(kind, record):
    """The key of a keyframe's or proxy's bytes."""
    return f"{kind}/{record['id']}/{record.get('name') or record['id']}"


def object_key(state, object_type, object_id, temporary=False):
    """The key the composite-upload URLs of a record address: a temporary
    file's own place, a file's ``object_key`` (or "files/<id>"), a keyframe's
    or proxy's "<kind>/<id>/<name>"."""
    if temporary:
        record = state.get("temporary_files", object_id)
        if record is not None:
            return s3peer.temporary_key(record)
    if object_type in ("keyframes", "proxies"):
        record = state.get(object_type, object_id)
        if record is not None:
            return media_key(object_type, record)
        return f"{object_type}/{object_id}"
    record = state.get("files", object_id)
    return s3peer.record_key(record) if record is not None else f"files/{object_id}"


def component_key(key, number):
    return f"{key}{COMPONENTS}part-{number}"


def group_key(key, group):
    return f"{key}{COMPONENTS}group-{group}"


def component(row, key, number):
    part = component_key(key, number)
    return {"number": number, "key": part, "url": sign(row, "POST", part),
            "download_url": sign(row, "GET", part), "delete_url": sign(row, "DELETE", part)}


def compose(row, key, group):
    """The compose answer for ``group`` (None: the final object itself)."""
    target = key if group is None else group_key(key, group)
    return {"compose_url": sign(row, "PUT", target) + "&compose", "key": target,
            "delete_url": sign(row, "DELETE", target)}


def object_size(row, key):
    """The size of ``key`` in the stand-in (a HEAD), None when absent."""
    request = urllib.request.Request(sign(row, "HEAD", key), method="HEAD")
    try:
        with _OPENER.open(request, timeout=10) as answer:
            return int(answer.headers.get("Content-Length", "0"))
    except urllib.error.HTTPError as err:
        if err.code == 404:
            return None
        raise


def delete_object(row, key):
    """Deletes ``key`` from the stand-in; an absent object is no error."""
    request = urllib.request.Request(sign(row, "DELETE", key), method="DELETE")
    try:
        with _OPENER.open(request, timeout=10):
            pass
    except urllib.error.HTTPError as err:
        if err.code != 404:
            raise


def keys(row):
    """Every key in the stand-in (its unsigned ``/_fake/objects`` list)."""
    with _OPENER.open(f"{row['url'].rstrip('/')}/_fake/objects", timeout=10) as answer:
        return [o["key"] for o in json.loads(answer.read())]


def cleanup(row, key):
    """Deletes the temporary objects of ``key``'s composite upload; answers
    the deleted keys."""
    prefix = key + COMPONENTS
    gone = [k for k in keys(row) if k.startswith(prefix)]
    for k in gone:
        delete_object(row, k)
    return gone
