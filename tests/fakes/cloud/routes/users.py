"""Service check and the gateway's user (users/v1/)."""
from routing import api, not_found
from state import MINIMUM_ROLES_REQUIRED

from .common import out


# The connectivity probe reads these three roots.
@api("GET", r"files/")
def files_root(state, req):
    return 200, {}


@api("GET", r"assets/")
def assets_root(state, req):
    return 200, {}


@api("GET", r"jobs/")
def jobs_root(state, req):
    return 200, {}


def current(state):
    user = state.current_user()
    if user is None:
        raise not_found("No current user.")
    return user


@api("GET", r"users/v1/users/current/")
def get_current_user(state, req):
    user = out(current(state))
    user.pop("roles", None)
    return 200, user


@api("GET", r"users/v1/users/current/roles/")
def get_current_user_roles(state, req):
    """The user's ``roles`` list; a user without one holds every required role."""
    user = current(state)
    roles = user.get("roles")
    if roles is None:
        roles = list(MINIMUM_ROLES_REQUIRED)
    return 200, {"objects": list(roles), "total": len(roles)}
