"""Shared rules of the asset, format, file set and file routes.

Guards an asset's records answer by (all kept on the asset record):

- ``acl_denied`` true: every request about the asset answers 403;
- ``is_locked`` true: every change to the asset or its records answers 423.

A seed record ``{"fake_settings": [{"id": "limits", "format_body_limit": N}]}``
makes format POST and PATCH bodies longer than N bytes answer 413, as the
cloud does for oversized metadata.
"""
from routing import HttpError

from .common import check_fields, get_or_404, out


def asset_for(state, req, change=False):
    """The asset of the request's ``asset_id``, with its 404, 403 and 423 rules."""
    asset = get_or_404(state, "assets", req.params["asset_id"], "Asset")
    if asset.get("acl_denied"):
        raise HttpError(403, {"errors": ["You do not have permission to perform this action."]})
    if change and asset.get("is_locked"):
        raise HttpError(423, {"errors": [f"Asset {asset['id']} is locked."]})
    return asset


def own(state, table, req, key, what):
    """The record ``req.params[key]`` of ``table`` that belongs to the request's asset."""
    record = get_or_404(state, table, req.params[key], what)
    if record.get("asset_id") != req.params["asset_id"]:
        raise HttpError(404, {"errors": [f"{what} {req.params[key]} not found."]})
    return record


def check_body_limit(state, req):
    limits = state.get("fake_settings", "limits") or {}
    limit = limits.get("format_body_limit")
    if limit is not None and len(req.raw or b"") > int(limit):
        raise HttpError(413, {"errors": ["Request body too large."]})


def file_view(state, record):
    """A file record as answered: with ``file_set_status`` and ``format_status``."""
    view = out(record)
    file_set = state.get("file_sets", record.get("file_set_id")) if record.get("file_set_id") else None
    format_id = record.get("format_id") or (file_set or {}).get("format_id")
    fmt = state.get("formats", format_id) if format_id else None
    view["format_id"] = format_id
    view["file_set_status"] = (file_set or {}).get("status")
    view["format_status"] = (fmt or {}).get("status")
    if record.get("object_key"):
        # A file held in a real peer (s3rver, azurite): a URL signed for it.
        url = peer_object_url(state, record)
        if url:
            view["url"] = url
    return view


def peer_object_url(state, record):
    """The signed GET URL of the record's ``object_key`` in the peer of its
    storage's method (S3: ``s3_peers``, AZURE: ``azure_peers``, GCS:
    ``gcs_peers``), or None."""
    from . import azurepeer, b2peer, gcspeer, s3peer
    storage = state.get("storages", record.get("storage_id") or "") or {}
    if storage.get("method") == "S3" and s3peer.peer(state):
        return s3peer.presign(s3peer.peer(state), "GET", record["object_key"])
    if storage.get("method") == "AZURE" and azurepeer.peer(state):
        return azurepeer.blob_url(azurepeer.peer(state), record["object_key"])
    if storage.get("method") == "GCS" and gcspeer.peer(state):
        return gcspeer.sign(gcspeer.peer(state), "GET", record["object_key"])
    if storage.get("method") == "B2" and b2peer.peer(state):
        return b2peer.download_url(b2peer.peer(state), record["object_key"])
    return None


def text(value):
    if isinstance(value, bool):
        return "True" if value else "False"
    return None if value is None else str(value)


def path_of(record, separator):
    """The record's place as the gateway names it: stored directory parts
    ("/"-separated) and the name, joined by ``separator``."""
    parts = [p for p in (record.get("directory_path") or "").split("/") if p]
    return separator.join(parts + [record.get("name") or ""])


def field_matches(have, wanted):
    """``wanted`` (query text) against a record value; a text ending in "*"
    matches every value that starts with what comes before it."""
    have = text(have)
    if have is None:
        return False
    if wanted.endswith("*"):
        return have.startswith(wanted[:-1])
    return have == wanted


def filter_records(records, req, skip=()):
    """Records whose fields match every query parameter outside ``skip`` (any
    of repeated values)."""
    skip = set(skip) | {"page", "per_page", "last_id"}
    result = []
    for record in records:
        ok = True
        for name, values in req.query.items():
            if name in skip:
                continue
            if not any(field_matches(record.get(name), v) for v in values):
                ok = False
                break
        if ok:
            result.append(record)
    return result


def parse_multipart(req):
    """Fields of a multipart/form-data body in order: [(name, filename, bytes)]."""
    ctype = req.headers.get("Content-Type", "")
    marker = "boundary="
    if "multipart/form-data" not in ctype or marker not in ctype:
        raise HttpError(400, {"errors": ["multipart/form-data body expected."]})
    boundary = ctype.split(marker, 1)[1].split(";")[0].strip().strip('"').encode()
    parts = []
    for chunk in req.raw.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.lstrip(b"\r\n").partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        name = filename = None
        for line in head.decode("utf-8", errors="replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                for item in line.split(";")[1:]:
                    key, _, value = item.strip().partition("=")
                    if key == "name":
                        name = value.strip('"')
                    elif key == "filename":
                        filename = value.strip('"')
        parts.append((name, filename, data))
    return parts
