"""In-memory state of the cloud fake.

The state is a set of tables, each an insertion-ordered map from id to record
(a JSON object with the cloud's field names). Every record gets a sequence
number when inserted; ``last_id`` paging uses it, and it is remembered after the
record is deleted, so a cursor that names a purged event still works.

Generated ids are version-1 UUID texts that sort in creation order.

Seeds (``--seed`` file, ``POST /_fake/state``) have the shape of ``dump()``:
``{"<table>": [record, ...] or {"<id>": record}, ...}`` plus the special keys
``current_user_id``, ``storage_transcoders`` (``{"<storage id>": [transcoder
ids]}``), ``rate_limit_remaining`` (sent as ``RateLimit-Remaining`` on every
cloud answer when not null) and ``credentials`` (``app_id`` / ``auth_token``,
used when the command line gives none). A seeded record that exists already is updated key by key (shallow);
a record without ``id`` gets a new one. Unknown table names create new tables,
so new routes can keep their data without changing this module.

Not thread-safe by itself: the server holds ``lock`` around every handler.
"""
import copy
import itertools
import random
import re
import threading

# Tables the fake knows from the start (they show in dumps even when empty).
TABLES = (
    "users", "storages", "transcoders", "events", "transfers_to",
    "transfers_from", "deletions", "transcode_requests", "edge_transcode_jobs",
    "edge_transcode_workers", "jobs", "collections", "collection_contents",
    "acl_templates", "acl_groups", "acl_records", "acl_applied",
    "metadata_views", "asset_metadata_views", "reports", "log_files", "uploads",
)

SPECIAL_KEYS = ("current_user_id", "storage_transcoders", "rate_limit_remaining",
                "credentials")

# Roles a gateway user that is not an administrator must hold.
MINIMUM_ROLES_REQUIRED = [
    "can_read_acls", "can_write_acls", "can_write_asset_subtitles",
    "can_read_asset_subtitles", "can_read_assets", "can_delete_assets",
    "can_write_assets", "can_create_assets", "can_read_collections",
    "can_create_collections", "can_delete_collections", "can_write_collections",
    "can_read_files", "can_delete_files", "can_write_files", "can_read_storages",
    "can_read_formats", "can_write_formats", "can_create_formats",
    "can_delete_formats", "can_read_jobs", "can_write_jobs", "can_delete_proxies",
    "can_write_proxies", "can_read_proxies", "is_storage_worker",
    "can_write_transcode_jobs", "can_create_transcode_jobs",
    "can_read_transcode_jobs", "can_read_transfers", "can_write_transfers",
    "can_read_transcoders", "can_read_metadata_values", "can_write_assets_history",
    "can_search", "can_create_poster", "can_write_versions", "can_write_keyframes",
    "can_read_metadata_views", "can_write_metadata_views",
    "can_delete_metadata_views",
]


class State:
    def __init__(self):
        self.lock = threading.RLock()
        self.base_url = ""
        self.clear()

    # -- whole state -------------------------------------------------------
    def clear(self):
        self.tables = {name: {} for name in TABLES}
        self.seq_of = {}                    # (table, id) -> sequence number
        self._top_seq = {}                  # table -> highest sequence number in it so far
        self._unordered = set()             # tables whose order left the sequence order
        self._seq = itertools.count(1)
        self._rand = random.Random()
        self.current_user_id = None
        self.storage_transcoders = {}       # storage id -> [transcoder ids]
        self.rate_limit_remaining = None    # when set, sent on every answer
        self.blobs = {}                     # upload id -> bytes
        # Bumped by every change that bypasses the routes (reset, seeds), so
        # that indexes kept by route modules know to rebuild themselves.
        self.generation = getattr(self, "generation", 0) + 1

    def merge(self, seed):
        """Merges a seed map into the state (see the module text)."""
        if not isinstance(seed, dict):
            raise ValueError("a seed must be a JSON object")
        self.generation += 1
        for key, value in seed.items():
            if key == "credentials":
                continue                    # read by the server at start
            elif key == "current_user_id":
                self.current_user_id = value
            elif key == "rate_limit_remaining":
                self.rate_limit_remaining = value
            elif key == "storage_transcoders":
                for storage_id, ids in value.items():
                    linked = self.storage_transcoders.setdefault(storage_id, [])
                    linked.extend(i for i in ids if i not in linked)
            else:
                records = value.values() if isinstance(value, dict) else value
                if isinstance(value, dict):
                    records = [dict(r, id=r.get("id", k)) for k, r in value.items()]
                if not isinstance(records, list):
                    raise ValueError(f"table {key!r} must be a list or a map of records")
                for record in records:
                    if not isinstance(record, dict):
                        raise ValueError(f"table {key!r} holds a record that is not an object")
                    existing = self.table(key).get(record.get("id"))
                    if existing is not None:
                        existing.update(copy.deepcopy(record))
                    else:
                        self.insert(key, copy.deepcopy(record))

    def bulk(self, table, count, template):
        """Inserts ``count`` records made from ``template``: in each text value
        (top level only) ``{n}`` is replaced by the record's number, from 0,
        and ``{n:FORMAT}`` by the number in that format (``{n:012d}``); other
        values are copied as they are. A template without ``id`` gives each
        record a new one. Returns the first and last record (None when
        ``count`` is 0). Far faster than a merge for many records."""
        if not isinstance(template, dict):
            raise ValueError("a template must be a JSON object")
        if not isinstance(count, int) or count < 0:
            raise ValueError("count must be a whole number, 0 or more")
        numbered = {k: _numbering(v) for k, v in template.items() if isinstance(v, str) and "{n" in v}
        fixed = {k: v for k, v in template.items() if k not in numbered}
        plain = all(not isinstance(v, (dict, list)) for v in fixed.values())
        first = last = None
        for n in range(count):
            record = dict(fixed) if plain else copy.deepcopy(fixed)
            for key, parts in numbered.items():
                record[key] = "".join(part if fmt is None else format(n, fmt) for part, fmt in parts)
            last = self.insert(table, record)
            if first is None:
                first = last
        return first, last

    def dump(self):
        """The whole state in the shape of a seed. The records are the live
        ones, not copies: the caller holds the lock until it has encoded them
        (a deep copy of every record on each poll of a test cost more than
        all the gateway's own requests)."""
        out = {name: list(records.values()) for name, records in self.tables.items()}
        out["current_user_id"] = self.current_user_id
        out["storage_transcoders"] = self.storage_transcoders
        out["rate_limit_remaining"] = self.rate_limit_remaining
        return out

    # -- records ----------------------------------------------------------
    def new_id(self):
        """A new id in the text form of a version-1 UUID whose text sorts after
        every earlier one (the sequence number is its first group)."""
        seq = next(self._seq)
        return "%08x-%04x-1%03x-%04x-%012x" % (
            seq & 0xFFFFFFFF, self._rand.getrandbits(16), self._rand.getrandbits(12),
            0x8000 | self._rand.getrandbits(14), self._rand.getrandbits(48))

    def table(self, name):
        return self.tables.setdefault(name, {})

    def insert(self, table, record):
        """Stores ``record`` (given an ``id`` when it has none) and returns it."""
        if not record.get("id"):
            record["id"] = self.new_id()
        record_id = str(record["id"])
        self.table(table)[record_id] = record
        seq = self.seq_of.get((table, record_id))
        if seq is None:
            seq = self.seq_of[(table, record_id)] = next(self._seq)
        if seq < self._top_seq.get(table, 0):
            self._unordered.add(table)      # an id back after its deletion
        else:
            self._top_seq[table] = seq
        return record

    def in_creation_order(self, table):
        """True while the table's records stand in the order of their sequence
        numbers (no record came back under an older id), so that the records
        after a cursor are those from the first one after it on."""
        return table not in self._unordered

    def get(self, table, record_id):
        return self.table(table).get(str(record_id))

    def delete(self, table, record_id):
        """Removes the record; returns it, or None when it was not there."""
        return self.table(table).pop(str(record_id), None)

    def select(self, table, **fields):
        """Records of ``table`` in creation order whose fields equal ``fields``."""
        return [r for r in self.table(table).values()
                if all(r.get(k) == v for k, v in fields.items())]

    def after(self, table, record_id, last_id):
        """True when ``record_id`` was created after ``last_id`` (which may be gone)."""
        mine = self.seq_of.get((table, str(record_id)))
        theirs = self.seq_of.get((table, str(last_id)))
        if mine is None or theirs is None:
            return str(record_id) > str(last_id)
        return mine > theirs

    # -- the gateway's user -----------------------------------------------
    def current_user(self):
        users = self.table("users")
        if self.current_user_id is not None:
            return users.get(str(self.current_user_id))
        return next(iter(users.values()), None)


NUMBER_FIELD = re.compile(r"\{n(?::([^}]*))?\}")


def _numbering(text):
    """``text`` cut into (literal, None) and ("", format) parts for ``bulk``."""
    parts, at = [], 0
    for match in NUMBER_FIELD.finditer(text):
        parts.append((text[at:match.start()], None))
        parts.append(("", match.group(1) or "d"))
        at = match.end()
    parts.append((text[at:], None))
    return [p for p in parts if p != ("", None)]
