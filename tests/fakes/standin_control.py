"""The control routes that the bucket stand-ins share: faults, held
requests and the request log."""
import json


def shared_control(handler, state, method, path):
    """Answers one of the shared control routes; False when `path` is none."""
    if method == "POST" and path == "/_fake/faults":
        chosen = handler.body()
        chosen = chosen if isinstance(chosen, list) else [chosen]
        with state.lock:
            state.faults.extend(dict(f) for f in chosen)
        handler.answer(200, "{}")
    elif method == "GET" and path == "/_fake/faults":
        with state.lock:
            text = json.dumps(state.faults)
        handler.answer(200, text)
    elif method == "POST" and path == "/_fake/release":
        handler.body()
        state.release()
        handler.answer(200, "{}")
    elif method == "GET" and path == "/_fake/held":
        with state.lock:
            held = [{k: v for k, v in e.items() if k != "event"} for e in state.held.values()]
        handler.answer(200, json.dumps(held))
    elif method == "GET" and path == "/_fake/requests":
        with state.lock:
            text = json.dumps(state.requests)
        handler.answer(200, text)
    else:
        return False
    return True
