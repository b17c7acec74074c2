"""The file server agent of a gateway whose storage has `storage_addr` and
`read`: HTTPS on the loopback port of the address, pinned by the certificate
it publishes in its storage record.

A pulling gateway is played by the test: it asks the cloud fake for a URL
signed for a transfer queued to another storage, adds the file id and
requests the file. Refused requests answer {"status": <text>} and register
nothing; a served file is registered from its cloud records (once), answered
whole, by one byte range or by its headers alone. The certificate pair found
in the data folder at start is kept only while it still serves the host.
A port taken by another program stops the gateway."""
import calendar
import hashlib
import http.client
import json
import os
import re
import socket
import sqlite3
import ssl
import stat
import subprocess
import time
import uuid
from urllib.parse import parse_qsl, urlencode, urlsplit

import pytest

from gateway_harness import Gateway, session_processes, wait_for
from peers import free_loopback_port

TEXT_TYPE = "text/plain; charset=utf-8"
READ_TIMEOUT = 15  # FileServerListener::READ_TIMEOUT
KEEP_ALIVE_TIMEOUT = 3  # allowance for a connection's close after an answer
PAYLOAD_MAX = 64 * 1024  # FileServerListener::PAYLOAD_MAX


def pattern(size, seed):
    """`size` bytes that differ from one 64 KiB block to the next."""
    block = hashlib.sha256(seed.encode()).digest() * 2048
    out = bytearray()
    n = 0
    while len(out) < size:
        out += n.to_bytes(4, "big") + block[4:]
        n += 1
    return bytes(out[:size])


def uuid4_text():
    return str(uuid.uuid4())


def uuid1_text():
    return str(uuid.uuid1())


# ---- the server as a pulling gateway sees it -------------------------------------------------

class Offer:
    """One file of a set, the transfer of that set to the destination storage."""

    def __init__(self, asset, fmt, file_set, file_id, transfer, directory_path, name, data):
        self.asset, self.format, self.file_set, self.file_id = asset, fmt, file_set, file_id
        self.transfer, self.directory_path, self.name, self.data = transfer, directory_path, name, data


class FileServer:
    """The serving gateway `gw` (its file server on `port`) with a destination
    storage `destination` in the same fake, to which transfers are queued."""

    def __init__(self, gw, port, destination):
        self.gw = gw
        self.port = port
        self.destination = destination
        self._pinned = None  # the context once the server answered with the published certificate

    # -- the certificate ---------------------------------------------------
    def published(self):
        storage = next(s for s in self.gw.cloud.state()["storages"] if s["id"] == self.gw.storage_id)
        return (storage.get("settings") or {}).get("public_identity")

    def context(self):
        """A TLS context that trusts the published certificate alone (read
        from the fake until the server has answered with it)."""
        if self._pinned is not None:
            return self._pinned
        context = ssl.create_default_context(cadata=self.published())
        context.check_hostname = True
        return context

    def wait_serving(self, timeout=90):
        def answered():
            if not self.published():
                return None
            try:
                return self.request("GET", "/v1/healthcheck/")[0] == 200
            except ssl.SSLCertVerificationError:
                raise  # the server does not hold the published certificate
            except (OSError, ssl.SSLError):
                return None
        wait_for(answered, timeout, what="file server healthcheck")
        self._pinned = self.context()

    # -- requests ----------------------------------------------------------
    def request(self, method, path, headers=None, body=None, timeout=60):
        """(status, headers, body) of one request on a connection of its own."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context(), timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def tls_socket(self, timeout=30):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return self.context().wrap_socket(sock, server_hostname="127.0.0.1")

    def raw(self, data, method="GET"):
        """The answer to bytes sent as they are: (status, headers, body)."""
        with self.tls_socket() as sock:
            sock.sendall(data)
            response = http.client.HTTPResponse(sock, method=method)
            response.begin()
            return response.status, response.headers, response.read()

    # -- the catalogue -----------------------------------------------------
    def offer(self, directory_path, name, data=None, record=None, write=True, fillers=0):
        """An asset with one file set holding one file record (after `fillers`
        other files of the set), and a transfer of the set to the destination.
        The file is written under the mount point (a pattern of its name when
        `data` is not given) unless `write` is off; `record` changes fields of
        the file record."""
        asset, fmt, file_set, file_id, transfer = (uuid1_text() for _ in range(5))
        data = data if data is not None else pattern(3000, name)
        storage = self.gw.storage_id
        file_record = {"id": file_id, "asset_id": asset, "file_set_id": file_set, "format_id": fmt,
                       "storage_id": storage, "name": name, "original_name": name,
                       "directory_path": directory_path, "type": "FILE", "size": len(data),
                       "checksum": hashlib.md5(data).hexdigest(), "status": "CLOSED"}
        file_record.update(record or {})
        others = [{"id": uuid1_text(), "asset_id": asset, "file_set_id": file_set, "format_id": fmt,
                   "storage_id": storage, "name": f"other_{n}.bin", "original_name": f"other_{n}.bin",
                   "directory_path": directory_path, "type": "FILE", "size": 1, "checksum": "0" * 32,
                   "status": "CLOSED"} for n in range(fillers)]
        self.gw.cloud.seed({
            "assets": [{"id": asset, "status": "ACTIVE", "title": name}],
            "formats": [{"id": fmt, "asset_id": asset, "name": "ORIGINAL", "status": "ACTIVE"}],
            "file_sets": [{"id": file_set, "asset_id": asset, "format_id": fmt, "storage_id": storage,
                           "status": "ACTIVE", "name": name, "base_dir": directory_path}],
            "files": others + [file_record],
            "transfers_to": [{"id": transfer, "priority": 5, "transfer_type": "GENERAL",
                              "destination_storage_id": self.destination, "original_storage_id": storage,
                              "asset_id": asset, "format_id": fmt, "file_set_id": file_set,
                              "component_ids": [], "destination_directory_path": "media/in",
                              "destination_filename": name, "destination_file_set_name": name}],
        })
        if write:
            path = self.gw.mount.joinpath(*[p for p in directory_path.split("/") if p], name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        return Offer(asset, fmt, file_set, file_id, transfer, directory_path, name, data)

    def signed(self, offer):
        """The path and query of the URL the cloud signs for the offer's
        transfer: (file set id of the path, query values)."""
        status, body, _ = self.gw.cloud.call("POST", f"/API/files/v1/transfers/{offer.transfer}/urls/")
        assert status == 200, body
        url = urlsplit(body["url"])
        assert (url.scheme, url.hostname, url.port) == ("https", "127.0.0.1", self.port), body["url"]
        parts = url.path.strip("/").split("/")
        assert parts[:2] == ["v1", "transfer"] and len(parts) == 3, body["url"]
        return parts[2], dict(parse_qsl(url.query))

    def path(self, offer, signed=None, file_set=None, **changes):
        """The request path of the offer's file: the signed query, the file
        id added; `changes` replace values (None leaves one out)."""
        signed_file_set, query = signed or self.signed(offer)
        query = dict(query, file_id=offer.file_id)
        for key, value in changes.items():
            if value is None:
                query.pop(key, None)
            else:
                query[key] = value
        route_set = signed_file_set if file_set is None else file_set
        return f"/v1/transfer/{route_set}/?{urlencode(query)}"

    def file_rows(self):
        conn = sqlite3.connect(str(self.gw.data_dir / self.gw.storage_id / "files.db"), timeout=30)
        try:
            return conn.execute('SELECT "local_file_id", "directory_path", "filename", "size", "checksum", '
                                '"asset_id", "format_id", "local_file_set_id" FROM "filemodel"').fetchall()
        finally:
            conn.close()

    def rows_of(self, file_id):
        return [r for r in self.file_rows() if r[0] == uuid.UUID(file_id).hex]

    def verify_requests(self, transfer):
        return [r for r in self.gw.cloud.requests(rf"files/v1/transfers/{transfer}/urls/verify/$")
                if r["method"] == "GET"]


def serving_gateway(tmp, brennick, settings=None):
    """A gateway (not started) whose storage is served on a free loopback
    port, without scanning: only the file server registers files."""
    port = free_loopback_port()
    gw = Gateway(tmp, brennick, settings={"storage_addr": f"https://127.0.0.1:{port}", "scan": False,
                                          **(settings or {})})
    return gw, port


def start_file_server(gw, port, config_lines=()):
    """Starts the gateway with a destination storage in its fake; returns once
    its file server answers with the published certificate."""
    gw.start_cloud(config_lines=config_lines)
    destination = gw.cloud.add_storage(uuid1_text(), mount_point=str(gw.tmp / "destination"),
                                       name="destination")["id"]
    gw.start()
    server = FileServer(gw, port, destination)
    server.wait_serving()
    assert "file_server" in gw.agents()
    return server


@pytest.fixture(scope="module")
def server(tmp_path_factory, brennick):
    gw, port = serving_gateway(tmp_path_factory.mktemp("file_server") / "gw", brennick)
    with gw:
        yield start_file_server(gw, port, [f"forbidden-dirs = {gw.mount / 'media' / 'forbidden'}"])


# ---- refusals ------------------------------------------------------------------------------------
#
# Each case makes what it needs and returns the request path; the answer must
# be the status and body of the table, and no file row may appear.

def case_file_id_text(srv):
    return srv.path(srv.offer("media", "f1.bin"), file_id="not-a-uuid")


def case_file_id_version_4(srv):
    return srv.path(srv.offer("media", "f2.bin"), file_id=uuid4_text())


def case_file_set_id_text(srv):
    return srv.path(srv.offer("media", "f3.bin"), file_set="not-a-uuid")


def case_file_set_id_version_4(srv):
    return srv.path(srv.offer("media", "f4.bin"), file_set=uuid4_text())


def case_file_set_id_dot_dot(srv):
    return srv.path(srv.offer("media", "f5.bin"), file_set="..")


def case_storage_id_version_4(srv):
    return srv.path(srv.offer("media", "f6.bin"), storage_id=uuid4_text())


def case_storage_id_absent(srv):
    return srv.path(srv.offer("media", "f7.bin"), storage_id=None)


def case_transfer_id_version_4(srv):
    return srv.path(srv.offer("media", "f8.bin"), transfer_id=uuid4_text())


def case_traversal_in_the_route(srv):
    offer = srv.offer("media", "f9.bin")
    return srv.path(offer).replace(f"/v1/transfer/{offer.file_set}/", "/v1/transfer/..%2F..%2Fetc/")


def case_traversal_as_path_segments(srv):
    offer = srv.offer("media", "f10.bin")
    return srv.path(offer).replace(f"/v1/transfer/{offer.file_set}/", "/v1/transfer/../../etc/")


def case_signature_absent(srv):
    return srv.path(srv.offer("media", "f11.bin"), signature=None)


def case_signature_empty(srv):
    return srv.path(srv.offer("media", "f12.bin"), signature="")


def case_signature_tampered(srv):
    offer = srv.offer("media", "f13.bin")
    file_set, query = srv.signed(offer)
    expires, mac = query["signature"].split(".")
    mac = mac[:-1] + ("0" if mac[-1] != "0" else "1")
    return srv.path(offer, (file_set, query), signature=f"{expires}.{mac}")


def case_signature_of_a_later_expiry(srv):
    # The expiry travels in the signature: moving it on breaks the MAC.
    offer = srv.offer("media", "f14.bin")
    file_set, query = srv.signed(offer)
    expires, mac = query["signature"].split(".")
    return srv.path(offer, (file_set, query), signature=f"{int(expires) + 86400}.{mac}")


def case_signature_of_another_transfer(srv):
    offer, other = srv.offer("media", "f15.bin"), srv.offer("media", "f15b.bin")
    _set, query = srv.signed(other)
    return srv.path(offer, signature=query["signature"])


def case_signature_expired(srv):
    offer = srv.offer("media", "f16.bin")
    srv.gw.cloud.set_limits(signed_url_ttl=-60)
    try:
        signed = srv.signed(offer)
    finally:
        srv.gw.cloud.set_limits(signed_url_ttl=None)
    return srv.path(offer, signed)


def case_transfer_queued_for_another_storage(srv):
    # The serving storage itself is known to the cloud but has no such transfer queued.
    return srv.path(srv.offer("media", "f17.bin"), storage_id=srv.gw.storage_id)


def case_transfer_of_an_unknown_storage(srv):
    return srv.path(srv.offer("media", "f18.bin"), storage_id=uuid1_text())


def case_transfer_of_another_file_set(srv):
    offer, other = srv.offer("media", "f19.bin"), srv.offer("media", "f19b.bin")
    return srv.path(offer, file_set=other.file_set)


def case_file_not_in_the_set(srv):
    offer, other = srv.offer("media", "f20.bin"), srv.offer("media", "f20b.bin")
    return srv.path(offer, file_id=other.file_id)


def case_file_unknown_to_the_cloud(srv):
    return srv.path(srv.offer("media", "f21.bin"), file_id=uuid1_text())


def case_file_record_of_another_asset(srv):
    # Listed in the set, but the cloud has no such file for the transfer's asset.
    return srv.path(srv.offer("media", "f22.bin", record={"asset_id": uuid1_text()}))


def case_file_record_without_checksum(srv):
    return srv.path(srv.offer("media", "f23.bin", record={"checksum": None}))


def case_file_record_without_size(srv):
    return srv.path(srv.offer("media", "f24.bin", record={"size": None}))


def case_file_missing_on_disk(srv):
    return srv.path(srv.offer("media", "f25.bin", write=False))


def case_file_is_a_folder(srv):
    (srv.gw.mount / "media" / "a_folder.bin").mkdir(exist_ok=True)
    return srv.path(srv.offer("media", "a_folder.bin", write=False))


def case_record_climbing_out_of_the_mount(srv):
    return srv.path(srv.offer("../../etc", "passwd", write=False))


def case_record_with_an_absolute_folder(srv):
    return srv.path(srv.offer("/etc", "passwd", write=False))


def case_record_name_climbing_out(srv):
    return srv.path(srv.offer("media", "../../../../../../etc/passwd", write=False))


def case_linked_folder_outside_the_mount(srv):
    outside = srv.gw.tmp / "outside"
    outside.mkdir(exist_ok=True)
    (outside / "secret.bin").write_bytes(b"secret")
    link = srv.gw.mount / "media" / "link"
    if not link.is_symlink():
        link.symlink_to(outside, target_is_directory=True)
    return srv.path(srv.offer("media/link", "secret.bin", data=b"secret", write=False))


def case_linked_file_outside_the_mount(srv):
    link = srv.gw.mount / "media" / "passwd.bin"
    if not link.is_symlink():
        link.symlink_to("/etc/passwd")
    return srv.path(srv.offer("media", "passwd.bin", write=False))


def case_linked_folder_of_the_mount_outside_the_scan_folders(srv):
    inner = srv.gw.mount / "elsewhere"
    inner.mkdir(exist_ok=True)
    (inner / "inner.bin").write_bytes(b"inner")
    link = srv.gw.mount / "media" / "inner_link"
    if not link.is_symlink():
        link.symlink_to(inner, target_is_directory=True)
    return srv.path(srv.offer("media/inner_link", "inner.bin", data=b"inner", write=False))


def case_forbidden_folder(srv):
    return srv.path(srv.offer("media/forbidden", "kept.bin"))


def case_outside_the_scan_folders(srv):
    return srv.path(srv.offer("unscanned", "plain.bin"))


OUTSIDE = (400, {"status": "Original file outside of allowed directories"})
NOT_FOUND = (404, {"status": "File not found"})
BAD_SIGNATURE = (403, {"status": "Invalid signature"})
NO_TRANSFER = (400, {"status": "No valid web transfer found with supplied ID's, not a valid transfer"})

REFUSALS = [
    (case_file_id_text, 400, {"status": "Not a valid file_id"}),
    (case_file_id_version_4, 400, {"status": "Not a valid file_id"}),
    (case_file_set_id_text, 400, {"status": "Not a valid file_set_id"}),
    (case_file_set_id_version_4, 400, {"status": "Not a valid file_set_id"}),
    (case_file_set_id_dot_dot, 400, {"status": "Not a valid file_set_id"}),
    (case_storage_id_version_4, 400, {"status": "Not a valid storage_id, must be uuid"}),
    (case_storage_id_absent, 400, {"status": "Not a valid storage_id, must be uuid"}),
    (case_transfer_id_version_4, 400, {"status": "Not a valid transfer_id, must be uuid"}),
    (case_traversal_in_the_route, 404, {"status": "Not Found"}),
    (case_traversal_as_path_segments, 404, {"status": "Not Found"}),
    (case_signature_absent, *BAD_SIGNATURE),
    (case_signature_empty, *BAD_SIGNATURE),
    (case_signature_tampered, *BAD_SIGNATURE),
    (case_signature_of_a_later_expiry, *BAD_SIGNATURE),
    (case_signature_of_another_transfer, *BAD_SIGNATURE),
    (case_signature_expired, *BAD_SIGNATURE),
    (case_transfer_queued_for_another_storage, *NO_TRANSFER),
    (case_transfer_of_an_unknown_storage, *NO_TRANSFER),
    (case_transfer_of_another_file_set, 404,
     {"status": "No transfer found for supplied ID's, not authorized to get the requested file"}),
    (case_file_not_in_the_set, 404, {"status": "File not part of the signed urls fileset"}),
    (case_file_unknown_to_the_cloud, 404, {"status": "File not part of the signed urls fileset"}),
    (case_file_record_of_another_asset, *NOT_FOUND),
    (case_file_record_without_checksum, *NOT_FOUND),
    (case_file_record_without_size, *NOT_FOUND),
    (case_file_missing_on_disk, *NOT_FOUND),
    (case_file_is_a_folder, *NOT_FOUND),
    (case_record_climbing_out_of_the_mount, *OUTSIDE),
    (case_record_with_an_absolute_folder, *OUTSIDE),
    (case_record_name_climbing_out, *OUTSIDE),
    (case_linked_folder_outside_the_mount, *OUTSIDE),
    (case_linked_file_outside_the_mount, *OUTSIDE),
    (case_linked_folder_of_the_mount_outside_the_scan_folders, *OUTSIDE),
    (case_forbidden_folder, 400, {"status": "Original file inside of forbidden directories"}),
    (case_outside_the_scan_folders, *OUTSIDE),
]


@pytest.mark.parametrize("make_path,status,body", REFUSALS,
                         ids=[c[0].__name__[len("case_"):] for c in REFUSALS])
def test_a_refused_request_answers_its_status_and_registers_nothing(server, make_path, status, body):
    path = make_path(server)
    before = server.file_rows()
    got_status, headers, got_body = server.request("GET", path)
    assert (got_status, json.loads(got_body)) == (status, body), (path, got_status, got_body)
    assert headers["Content-Type"] == TEXT_TYPE
    assert server.file_rows() == before
    # HEAD is refused alike, without the body.
    head_status, head_headers, head_body = server.request("HEAD", path)
    assert (head_status, head_body) == (status, b"")
    assert server.file_rows() == before


# ---- served files --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def served(server):
    """A file of the scan folder, served once: (offer, signed URL values)."""
    offer = server.offer("media/clips", "served.bin", data=pattern(300_001, "served"))
    signed = server.signed(offer)
    status, _headers, body = server.request("GET", server.path(offer, signed))
    assert status == 200 and body == offer.data
    return offer, signed


def test_a_served_file_is_answered_whole_and_registered_once_from_its_records(server):
    offer = server.offer("media", "whole.bin", data=pattern(200_000, "whole"))
    assert server.rows_of(offer.file_id) == []
    before = len(server.file_rows())

    status, headers, body = server.request("GET", server.path(offer))
    assert status == 200
    assert body == offer.data
    assert headers["Content-Length"] == str(len(offer.data))
    assert headers["Content-Type"] == "application/octet-stream"
    assert headers["Accept-Ranges"] == "bytes"

    # Made from the cloud records: the id as 32 hex digits, the record's place and facts.
    (row,) = server.rows_of(offer.file_id)
    assert row == (uuid.UUID(offer.file_id).hex, "media", "whole.bin", len(offer.data),
                   hashlib.md5(offer.data).hexdigest(), uuid.UUID(offer.asset).hex, uuid.UUID(offer.format).hex,
                   uuid.UUID(offer.file_set).hex)
    assert len(server.file_rows()) == before + 1
    server.gw.wait_output(rf"File {offer.file_id} for asset {offer.asset} added via transfer queue")

    # A new signature goes through every check again and finds the row.
    server.gw.cloud.set_limits(signed_url_ttl=7200)
    try:
        status, _headers, body = server.request("GET", server.path(offer))
    finally:
        server.gw.cloud.set_limits(signed_url_ttl=None)
    assert (status, body) == (200, offer.data)
    assert len(server.verify_requests(offer.transfer)) == 2
    assert len(server.file_rows()) == before + 1


def test_a_file_listed_on_the_second_page_of_its_set_is_served(server):
    # The server asks for the set's files a hundred at a time: the file is the 101st.
    offer = server.offer("media", "paged.bin", fillers=100)
    server.gw.cloud.clear_requests()
    status, _headers, body = server.request("GET", server.path(offer))
    assert (status, body) == (200, offer.data)
    pages = [(r["query"].get("page"), r["query"].get("per_page"))
             for r in server.gw.cloud.requests(rf"file_sets/{offer.file_set}/files/$")]
    assert pages == [("1", "100"), ("2", "100")], pages
    assert len(server.rows_of(offer.file_id)) == 1


def test_a_signature_is_verified_once_a_minute_and_a_new_one_again(server):
    offer = server.offer("media", "cached.bin")
    signed = server.signed(offer)
    server.gw.cloud.clear_requests()
    for _ in range(3):
        status, _headers, body = server.request("GET", server.path(offer, signed))
        assert (status, body) == (200, offer.data)
    assert len(server.verify_requests(offer.transfer)) == 1

    server.gw.cloud.set_limits(signed_url_ttl=7200)
    try:
        other = server.signed(offer)
    finally:
        server.gw.cloud.set_limits(signed_url_ttl=None)
    assert other[1]["signature"] != signed[1]["signature"]
    status, _headers, body = server.request("GET", server.path(offer, other))
    assert (status, body) == (200, offer.data)
    verified = server.verify_requests(offer.transfer)
    assert len(verified) == 2
    assert [r["query"]["signature"] for r in verified] == [signed[1]["signature"], other[1]["signature"]]
    # A tampered one is not taken from the cache either.
    expires, mac = other[1]["signature"].split(".")
    status, _headers, body = server.request("GET", server.path(offer, other, signature=f"{expires}.{mac[::-1]}"))
    assert (status, json.loads(body)) == BAD_SIGNATURE


@pytest.mark.parametrize("header,first,last", [
    ("bytes=0-0", 0, 0),
    ("bytes=1000-1999", 1000, 1999),
    ("bytes=299000-", 299000, 300000),          # an open end runs to the last byte
    ("bytes=299990-400000", 299990, 300000),    # a last byte past the end is cut there
    ("bytes=-1", 300000, 300000),               # a suffix
    ("bytes=-4096", 300001 - 4096, 300000),
    ("bytes=-999999", 0, 300000),               # a suffix longer than the file is the file
], ids=["first_byte", "middle", "open_end", "past_the_end", "last_byte", "suffix", "long_suffix"])
def test_a_single_range_is_answered_206_with_exactly_its_bytes(server, served, header, first, last):
    offer, signed = served
    status, headers, body = server.request("GET", server.path(offer, signed), headers={"Range": header})
    assert status == 206
    assert body == offer.data[first:last + 1]
    assert headers["Content-Range"] == f"bytes {first}-{last}/{len(offer.data)}"
    assert headers["Content-Length"] == str(last - first + 1)


@pytest.mark.parametrize("header", ["bytes=300001-", "bytes=300001-300010", "bytes=999999-", "bytes=-0"])
def test_a_range_that_cannot_be_served_is_answered_416_with_the_size(server, served, header):
    offer, signed = served
    status, headers, body = server.request("GET", server.path(offer, signed), headers={"Range": header})
    assert (status, json.loads(body)) == (416, {"status": "Requested Range Not Satisfiable"})
    assert headers["Content-Range"] == f"bytes */{len(offer.data)}"
    assert headers["Content-Type"] == TEXT_TYPE


def test_several_ranges_get_the_whole_file(server, served):
    offer, signed = served
    status, headers, body = server.request("GET", server.path(offer, signed),
                                           headers={"Range": "bytes=0-9,100-199"})
    assert (status, body) == (200, offer.data)
    assert "Content-Range" not in headers


def test_head_answers_the_headers_alone(server, served):
    offer, signed = served
    status, headers, body = server.request("HEAD", server.path(offer, signed))
    assert (status, body) == (200, b"")
    assert headers["Content-Length"] == str(len(offer.data))
    assert headers["Accept-Ranges"] == "bytes"
    status, headers, body = server.request("HEAD", server.path(offer, signed), headers={"Range": "bytes=10-19"})
    assert (status, body) == (206, b"")
    assert headers["Content-Range"] == f"bytes 10-19/{len(offer.data)}"
    status, headers, body = server.request("HEAD", "/v1/healthcheck/")
    assert (status, body) == (200, b"")
    assert headers["Content-Length"] == str(len(b'{"status":"Ok"}'))


def test_the_healthcheck_answers_ok(server):
    status, headers, body = server.request("GET", "/v1/healthcheck/")
    assert (status, json.loads(body)) == (200, {"status": "Ok"})
    assert headers["Content-Type"] == "application/json"


# ---- the HTTP layer ------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "CONNECT"])
@pytest.mark.parametrize("route", ["health", "transfer"])
def test_other_methods_are_answered_405(server, served, method, route):
    offer, signed = served
    path = "/v1/healthcheck/" if route == "health" else server.path(offer, signed)
    before = server.file_rows()
    status, headers, body = server.raw(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       f"Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
    assert (status, json.loads(body)) == (405, {"status": "Method Not Allowed"})
    assert headers["Allow"] == "GET, HEAD"
    assert headers["Content-Type"] == TEXT_TYPE
    assert server.file_rows() == before


def test_an_over_long_uri_is_answered_414(server, served):
    offer, signed = served
    path = server.path(offer, signed) + "&pad=" + "a" * 8200
    status, headers, body = server.raw(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    assert (status, json.loads(body)) == (414, {"status": "Request-URI Too Long"})
    assert headers["Content-Type"] == TEXT_TYPE


@pytest.mark.parametrize("request_line", ["GARBAGE", "GET", "GET /v1/healthcheck/", "GET /v1/healthcheck/ HTTP/1.1 x"])
def test_a_malformed_request_line_is_answered_400(server, request_line):
    status, headers, body = server.raw(f"{request_line}\r\nHost: 127.0.0.1\r\n\r\n".encode())
    assert (status, json.loads(body)) == (400, {"status": "Bad Request"})
    assert headers["Content-Type"] == TEXT_TYPE


def test_a_body_above_the_payload_limit_is_answered_413(server):
    status, headers, body = server.raw(b"POST /v1/healthcheck/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       b"Content-Length: %d\r\n\r\n" % (PAYLOAD_MAX + 1) + b"x" * (PAYLOAD_MAX + 1),
                                       method="POST")
    assert (status, json.loads(body)) == (413, {"status": "Request Entity Too Large"})
    assert headers["Content-Type"] == TEXT_TYPE


def test_a_get_with_a_body_above_the_payload_limit_is_answered_413(server):
    with server.tls_socket() as sock:
        sock.sendall(b"GET /v1/healthcheck/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Length: %d\r\n\r\n" % (PAYLOAD_MAX + 1) + b"x" * 1000)
        response = http.client.HTTPResponse(sock, method="GET")
        response.begin()
        assert (response.status, json.loads(response.read())) == (413, {"status": "Request Entity Too Large"})


def test_the_body_of_a_get_is_never_answered_as_a_request_of_its_own(server):
    inner = b"GET /v1/inner/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    with server.tls_socket(timeout=KEEP_ALIVE_TIMEOUT + 10) as sock:
        sock.sendall(b"GET /v1/healthcheck/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(inner))
        first = http.client.HTTPResponse(sock, method="GET")
        first.begin()
        first.read()
        time.sleep(0.3)  # the body in a TLS record of its own
        sock.sendall(inner)
        answers = []
        try:
            second = http.client.HTTPResponse(sock, method="GET")
            second.begin()
            answers.append((second.status, second.read()))
        except (http.client.HTTPException, OSError):
            pass
        assert answers == [], answers


def test_a_stalled_client_is_dropped_at_the_read_time_out(server):
    with server.tls_socket(timeout=READ_TIMEOUT + KEEP_ALIVE_TIMEOUT + 20) as sock:
        started = time.monotonic()
        sock.sendall(b"GET /v1/healthcheck/ HTTP/1.1\r\nHost: 127.")
        # Others are served meanwhile.
        assert server.request("GET", "/v1/healthcheck/")[0] == 200
        received = b""
        first_byte = None
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            if first_byte is None:
                first_byte = time.monotonic() - started
            received += chunk
        closed = time.monotonic() - started
    # Nothing before the time-out; then at most the refusal of the half request, and the end.
    assert (first_byte or closed) >= READ_TIMEOUT - 1, (first_byte, closed)
    assert received == b"" or received.startswith(b"HTTP/1.1 400 "), received
    assert closed < READ_TIMEOUT + KEEP_ALIVE_TIMEOUT + 10, closed


# ---- a storage that allows access outside its scan folders ---------------------------------------

def test_a_file_outside_the_scan_folders_is_served_when_the_storage_allows_it(tmp_path, brennick):
    gw, port = serving_gateway(tmp_path / "gw", brennick, {"allow_access_outside_scan_directories": True})
    with gw:
        server = start_file_server(gw, port)
        offer = server.offer("unscanned", "plain.bin")
        status, _headers, body = server.request("GET", server.path(offer))
        assert (status, body) == (200, offer.data)
        assert len(server.rows_of(offer.file_id)) == 1
        # Still nothing out of the mount point.
        offer = server.offer("../../etc", "passwd", write=False)
        status, _headers, body = server.request("GET", server.path(offer))
        assert (status, json.loads(body)) == OUTSIDE
        assert server.rows_of(offer.file_id) == []


# ---- the certificate pair found at start ---------------------------------------------------------

def openssl(*args):
    return subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, text=True).stdout


def make_pair(crt, key, days, cn="127.0.0.1"):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", days, "-subj", f"/CN={cn}",
            "-addext", f"subjectAltName=IP:{cn},DNS:{cn}" if cn[0].isdigit() else f"subjectAltName=DNS:{cn}",
            "-keyout", key, "-out", crt)


def expiring_in_10_days(crt, key):
    make_pair(crt, key, 10)


def expiring_in_5_days(crt, key):
    make_pair(crt, key, 5)


def named_for_another_host(crt, key):
    make_pair(crt, key, 300, cn="files.example.invalid")


def key_alone(crt, key):
    make_pair(crt, key, 300)
    crt.unlink()


def mismatched_pair(crt, key):
    make_pair(crt, key, 300)
    other = key.with_name("other.key")
    make_pair(key.with_name("other.crt"), other, 300)
    os.replace(other, key)
    key.with_name("other.crt").unlink()


def certificate_not_pem(crt, key):
    make_pair(crt, key, 300)
    crt.write_text("not a certificate\n")


def valid_pair(crt, key):
    make_pair(crt, key, 300)


def certificate_facts(crt):
    subject = openssl("x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in", crt).strip()
    not_after = openssl("x509", "-noout", "-enddate", "-in", crt).strip().split("=", 1)[1]
    days_left = (calendar.timegm(time.strptime(not_after, "%b %d %H:%M:%S %Y GMT")) - time.time()) / 86400
    cn = dict(field.split("=", 1) for field in subject.split("=", 1)[1].split(","))["CN"]
    return cn, days_left, openssl("x509", "-noout", "-modulus", "-in", crt).strip()


def key_modulus(key):
    return openssl("rsa", "-noout", "-modulus", "-in", key).strip()


@pytest.mark.parametrize("place,replaced", [
    (expiring_in_10_days, True),
    (expiring_in_5_days, True),
    (named_for_another_host, True),
    (key_alone, True),
    (mismatched_pair, True),
    (certificate_not_pem, True),
    (valid_pair, False),
], ids=lambda v: v.__name__ if callable(v) else ("replaced" if v else "kept"))
def test_the_pair_found_at_start_is_replaced_unless_it_still_serves_the_host(tmp_path, brennick, place, replaced):
    gw, port = serving_gateway(tmp_path / "gw", brennick)
    folder = gw.data_dir / gw.storage_id
    folder.mkdir(parents=True)
    crt, key = folder / "local-storage.crt", folder / "local-storage.key"
    place(crt, key)
    placed_crt = crt.read_text() if crt.exists() else None
    placed_key = key_modulus(key)
    with gw:
        gw.start_cloud()
        gw.start()
        server = FileServer(gw, port, None)
        server.wait_serving()

        pem = crt.read_text()
        assert server.published() == pem
        with server.tls_socket() as sock:
            assert sock.getpeercert(binary_form=True) == ssl.PEM_cert_to_DER_cert(pem)
        cn, days_left, modulus = certificate_facts(crt)
        assert modulus == key_modulus(key)
        if replaced:
            assert pem != placed_crt
            assert placed_key != modulus
            assert cn == "127.0.0.1"
            assert 364 < days_left <= 365, days_left
            assert stat.S_IMODE(key.stat().st_mode) == 0o600
        else:
            assert pem == placed_crt
            assert placed_key == modulus
        # Only the two files of the pair: no side file left behind.
        assert sorted(p.name for p in folder.iterdir() if "local-storage" in p.name or p.name.startswith(".")) == \
            ["local-storage.crt", "local-storage.key"]


def test_a_valid_pair_already_published_is_not_published_again(tmp_path, brennick):
    gw, port = serving_gateway(tmp_path / "gw", brennick)
    folder = gw.data_dir / gw.storage_id
    folder.mkdir(parents=True)
    crt, key = folder / "local-storage.crt", folder / "local-storage.key"
    valid_pair(crt, key)
    pem = crt.read_text()
    with gw:
        gw.start_cloud()
        storage = next(s for s in gw.cloud.state()["storages"] if s["id"] == gw.storage_id)
        gw.cloud.seed({"storages": [dict(storage, settings=dict(storage["settings"], public_identity=pem))]})
        gw.start()
        server = FileServer(gw, port, None)
        server.wait_serving()
        gw.wait_output(r"The cert is still valid for this kdn")
        assert crt.read_text() == pem
        assert server.published() == pem
        patches = [r for r in gw.cloud.requests(rf"files/v1/storages/{gw.storage_id}/$") if r["method"] == "PATCH"
                   and "public_identity" in (r.get("body") or {})]
        assert patches == []


# ---- a port taken --------------------------------------------------------------------------------

def test_a_taken_port_stops_the_gateway(tmp_path, brennick):
    gw, port = serving_gateway(tmp_path / "gw", brennick)
    with socket.socket() as taken, gw:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        gw.start_cloud()
        proc = gw.start()
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("the gateway runs on without its file server:\n" + gw.output()[-3000:])
        assert re.search(rf"ERROR:file_server:.*Failed to start server \(cannot listen on 127\.0\.0\.1:{port}: "
                         r"Address already in use\)", gw.output())
        wait_for(lambda: not session_processes(proc.pid), 60, what="every agent ended")
