"""S3 URLs that point at a real s3rver bucket, pre-signed in the SigV4 query
form (access key "S3RVER", s3rver's default account).

A seed row ``s3_peers`` with id ``default`` switches it on::

    {"s3_peers": [{"id": "default", "endpoint": "http://127.0.0.1:4568",
                   "bucket": "tsg", "directory": "/tmp/.../s3rver-data"}]}

Then S3 file records carry (when read one by one, and for files of S3
storages also when created and when a file set's files are listed) ``url`` (GET), ``upload_url`` (PUT) and
``multipart_upload_url`` (POST ?uploads), and the multipart routes hand out
part and complete URLs on s3rver. s3rver 3.7.1 answers 405 to ListParts and
AbortMultipartUpload, so the list-parts and abort URLs point at this fake,
which serves them from s3rver's stored parts (``<directory>/<bucket>/
._S3rver_uploads/<upload id>/<n>``), with 404 once the upload was completed or
aborted (also when s3rver left its parts behind), as S3 does. A row field ``signed_headers`` (e.g. "content-md5;host")
names the headers the PUT URLs claim to sign. The object size check of an S3
storage's path reads the size of the record's object from s3rver.
"""
import datetime
import hashlib
import hmac
import os
import shutil
import urllib.error
import urllib.request
from urllib.parse import quote

from routing import HttpError, route

SECRET = "S3RVER"
REGION = "us-east-1"


def peer(state):
    return state.get("s3_peers", "default")


def presign(row, method, key, query=None, signed_headers=None):
    """A SigV4 query-signed URL of ``key`` in the peer's bucket."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    scope = f"{day}/{REGION}/s3/aws4_request"
    endpoint = row["endpoint"].rstrip("/")
    host = endpoint.split("://", 1)[1]
    path = f"/{row['bucket']}/{quote(key)}"
    params = dict(query or {})
    params.update({
        "X-Amz-Algorithm": "AWS4-HMAC-SHA256",
        "X-Amz-Credential": f"S3RVER/{scope}",
        "X-Amz-Date": stamp,
        "X-Amz-Expires": "3600",
        "X-Amz-SignedHeaders": signed_headers or row.get("signed_headers") or "host",
    })
    canonical_query = "&".join(f"{quote(str(k), safe='')}={quote(str(v), safe='')}"
                               for k, v in sorted(params.items()))
    canonical = "\n".join([method, path, canonical_query, f"host:{host}\n", "host", "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + SECRET).encode()
    for piece in (day, REGION, "s3", "aws4_request"):
        k = hmac.new(k, piece.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return f"{endpoint}{path}?{canonical_query}&X-Amz-Signature={signature}"


def own_url(req, key, upload_id):
    """List-parts and abort URLs served by this fake."""
    return f"{req.base_url}/s3peer/{quote(key)}?uploadId={quote(upload_id)}&X-Amz-Signature=fake"


def upload_dir(row, upload_id):
    if not upload_id or "/" in upload_id or upload_id.startswith("."):
        return None
    return os.path.join(row["directory"], row["bucket"], "._S3rver_uploads", upload_id)


def for_storage(state, storage_id):
    """The peer row when one is seeded and ``storage_id`` is an S3 storage."""
    row = peer(state)
    storage = state.get("storages", storage_id) if storage_id else None
    if row and storage is not None and storage.get("method") == "S3":
        return row
    return None


def object_size(row, key):
    """The size of ``key`` in the peer's bucket (a HEAD to s3rver), None when absent."""
    request = urllib.request.Request(presign(row, "HEAD", key), method="HEAD")
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return int(answer.headers.get("Content-Length", "0"))
    except urllib.error.HTTPError as err:
        if err.code == 404:
            return None
        raise


def record_key(record):
    """The object key of a file record: its ``object_key`` when seeded, else
    "files/<id>"."""
    return record.get("object_key") or f"files/{record['id']}"


def temporary_key(record):
    """The object key of a temporary file: its folder joined with its name."""
    folder = (record.get("directory_path") or "").strip("/")
    name = record.get("name") or record["id"]
    return f"{folder}/{name}" if folder else name


def object_key(state, object_id, temporary=False):
    """The key that multipart URLs of a (temporary) file record address."""
    if temporary:
        record = state.get("temporary_files", object_id)
        if record is not None:
            return temporary_key(record)
    return f"files/{object_id}"


def delete_object(row, key):
    """Deletes ``key`` from the peer's bucket; an absent object is no error."""
    request = urllib.request.Request(presign(row, "DELETE", key), method="DELETE")
    try:
        with urllib.request.urlopen(request, timeout=10):
            pass
    except urllib.error.HTTPError as err:
        if err.code != 404:
            raise


def file_urls(row, key):
    """A row with ``upload_methods`` false gives records only their ``url``."""
    urls = {"url": presign(row, "GET", key)}
    if row.get("upload_methods", True):
        urls.update(upload_url=presign(row, "PUT", key),
                    multipart_upload_url=presign(row, "POST", key, {"uploads": ""}))
    return urls


def upload_completed(row, key, folder):
    """s3rver may leave an upload's parts behind after completing it; S3 then
    knows the upload no more. Completed: the key's object is newer than every part."""
    obj = os.path.join(row["directory"], row["bucket"], key + "._S3rver_object")
    if not os.path.exists(obj):
        return False
    parts = [os.path.join(folder, n) for n in os.listdir(folder) if n.isdigit()]
    return bool(parts) and os.path.getmtime(obj) >= max(os.path.getmtime(p) for p in parts)


@route("GET", r"/s3peer/(?P<key>.+)", auth=False)
def list_parts(state, req):
    row = peer(state)
    folder = upload_dir(row, req.arg("uploadId", "")) if row else None
    if folder is None or not os.path.isdir(folder) or upload_completed(row, req.params["key"], folder):
        raise HttpError(404, b"<Error><Code>NoSuchUpload</Code></Error>", {"Content-Type": "application/xml"})
    parts = []
    for name in sorted((n for n in os.listdir(folder) if n.isdigit()), key=int):
        md5_path = os.path.join(folder, name + ".md5")
        if not os.path.exists(md5_path):
            continue
        with open(md5_path, encoding="ascii") as handle:
            md5 = handle.read().strip()
        size = os.path.getsize(os.path.join(folder, name))
        parts.append(f"<Part><PartNumber>{name}</PartNumber><ETag>&quot;{md5}&quot;</ETag>"
                     f"<Size>{size}</Size></Part>")
    body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListPartsResult>"
            f"<Bucket>{row['bucket']}</Bucket><UploadId>{req.arg('uploadId')}</UploadId>"
            + "".join(parts) + "</ListPartsResult>")
    return 200, body.encode(), {"Content-Type": "application/xml"}


@route("DELETE", r"/s3peer/(?P<key>.+)", auth=False)
def abort_upload(state, req):
    row = peer(state)
    folder = upload_dir(row, req.arg("uploadId", "")) if row else None
    if folder is None or not os.path.isdir(folder):
        raise HttpError(404, b"<Error><Code>NoSuchUpload</Code></Error>", {"Content-Type": "application/xml"})
    shutil.rmtree(folder, ignore_errors=True)
    return 204, None
