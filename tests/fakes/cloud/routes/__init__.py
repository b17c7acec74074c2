"""Cloud routes of the fake, one module per service area.

Importing this package registers every route. A new area is a new module here
added to the import list below; a new route is one decorated function.
"""
from . import (  # noqa: F401
    users, storages, transcoders, events, queues, jobs, transcode, acls,
    metadata, collections, multipart, objects, assets, formats, files, media,
    s3peer,
)
