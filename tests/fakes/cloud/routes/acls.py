"""ACL templates, groups and ACL records (acls/v1/).

A group ACL record is kept in ``acl_records`` under the id
"<group id>:<acl type>:<object key>"; an applied template in ``acl_applied``.
"""
from routing import api, require

from .common import ID, get_or_404, now_iso, out


@api("GET", rf"acls/v1/templates/(?P<template_id>{ID})/")
def get_acl_template(state, req):
    return 200, out(get_or_404(state, "acl_templates", req.params["template_id"], "ACL template"))


@api("GET", rf"acls/v1/groups/(?P<group_id>{ID})/")
def get_acl_group(state, req):
    return 200, out(get_or_404(state, "acl_groups", req.params["group_id"], "Group"))


@api("PUT", rf"acls/v1/groups/(?P<group_id>{ID})/acl/(?P<acl_type>{ID})/(?P<object_key>{ID})/")
def create_group_acl_record(state, req):
    body = req.body()
    require(body, "type", "permissions", "group")
    p = req.params
    record_id = f"{p['group_id']}:{p['acl_type']}:{p['object_key']}"
    record = state.get("acl_records", record_id)
    if record is None:
        record = state.insert("acl_records", {"id": record_id})
    record.update(body, object_type=p["acl_type"], object_key=p["object_key"],
                  date_modified=now_iso())
    return 200, out(record)


@api("POST", rf"acls/v1/acl/templates/(?P<template_id>{ID})/(?P<object_type>{ID})/(?P<object_key>{ID})/")
def apply_acl_template(state, req):
    p = req.params
    get_or_404(state, "acl_templates", p["template_id"], "ACL template")
    record = state.insert("acl_applied", {"template_id": p["template_id"],
                                          "object_type": p["object_type"],
                                          "object_key": p["object_key"]})
    return 200, out(record)
