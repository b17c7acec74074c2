"""The supervisor as a whole: brennick against the cloud fake."""
import json
import os
import re
import signal
import subprocess
import time
import uuid

import pytest

from gateway_harness import DEFAULT_AGENTS, Gateway, session_processes, wait_for


@pytest.fixture
def make_gateway(tmp_path, brennick):
    made = []

    def make(**kwargs):
        gw = Gateway(tmp_path / f"gw{len(made)}", brennick, **kwargs)
        made.append(gw)
        return gw

    yield make
    for gw in made:
        gw.kill_everything()


@pytest.fixture
def running(make_gateway):
    """A gateway that came up with its ten default agents."""
    gw = make_gateway(debug=True).start_cloud()
    gw.start()
    gw.wait_output(r"Initialization successful")
    gw.wait_agents()
    return gw


def started_order(text):
    names = re.findall(r"process_monitor:\d+:(\w+):Subprocess started", text)
    return [n for n in names if n in DEFAULT_AGENTS or n in ("file_server", "checkpointer", "priority_scanner")]


def test_ten_agents_start_in_table_order(running):
    # The agents run before their start lines have all reached the log file.
    order = wait_for(lambda: (lambda names: names if len(names) >= 10 else None)(started_order(running.output())),
                     30, what="ten start lines")
    assert order[:10] == DEFAULT_AGENTS
    assert set(running.agents()) == set(DEFAULT_AGENTS)
    # The storage is reported LIVE.
    wait_for(lambda: any((r.get("body") or {}).get("status") == "LIVE"
                         for r in running.cloud.requests(r"/gateway/report/$")), 30, what="LIVE report")


def test_download_event_reaches_its_agent_and_leaves_the_queue(running):
    # Both events arrive in one seed, so one poll of the queue sees them together.
    running.cloud.seed({"events": [{"storage_id": running.storage_id, "type": "DOWNLOAD", "data": {}}
                                   for _ in range(2)]})
    pid = running.agents()["file_set_downloader"]
    running.wait_output(rf"Process: {pid}\(file_set_downloader\); status: ALIVE\. Request new jobs\.")
    wait_for(lambda: not running.events(), 30, what="events purged")
    out = running.output()
    assert "Failed to trigger jobs request" not in out
    # Both DOWNLOAD events went with one request.
    assert len(re.findall(r"\(file_set_downloader\); status: ALIVE\. Request new jobs\.", out)) == 1
    assert running.agents()["file_set_downloader"] == pid


def test_agent_action_events_become_rows_in_order(running):
    first = running.cloud.add_event(running.storage_id, "REQUEST_COLLECTION_MAP", {"collection_id": "c1"})
    second = running.cloud.add_event(running.storage_id, "ABORT_COLLECTION_MAP", {"collection_id": "c1"})
    third = running.cloud.add_event(running.storage_id, "ASSET_MERGED")
    wait_for(lambda: not running.events(), 30, what="events purged")
    rows = running.main_db_rows("SELECT type, event_id, reason, payload FROM agentactionmodel ORDER BY id")
    expected = [("request_collection_map", uuid.UUID(first["id"]).hex, {"collection_id": "c1"}),
                ("abort_collection_map", uuid.UUID(second["id"]).hex, {"collection_id": "c1"}),
                ("asset_merged", uuid.UUID(third["id"]).hex, {})]
    # The file worker takes the rows as they come, so each may already be
    # handled and gone; those left stand in the order of their events.
    left = [(r[0], r[1], json.loads(r[3])) for r in rows]
    assert left == [e for e in expected if e in left], left
    if rows and rows[-1][0] == "asset_merged":
        assert rows[-1][2] == "asset action requested from tarnel"
    if not any(r[0] == "asset_merged" for r in rows):
        running.wait_output(r"asset_merged:Action lacks important data \{\}: missing asset_id")
    # Every event became a row, in the order of the queue.
    out = running.output()
    added = [out.find(f"{e['id']}:Added new agent action") for e in (first, second, third)]
    assert -1 not in added and added == sorted(added), added
    assert re.search(rf"{third['id']}:Added new agent action \{{\}}", out)
    # The cursor stands at the newest handled event; it moves right after the cloud purge.
    expected = [(uuid.UUID(third["id"]).hex,)]
    query = "SELECT last_id FROM queuecursormodel WHERE queue_name = 'EVENT_QUEUE'"
    wait_for(lambda: running.main_db_rows(query) == expected, 30, what="event cursor moved")


def test_killed_agent_is_started_again(running):
    old = running.agents()["file_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: running.agents().get("file_worker") not in (None, old), 30, what="file_worker restarted")
    assert set(running.agents()) == set(DEFAULT_AGENTS)


def test_restart_event_reruns_initialisation_and_restarts_every_agent(running):
    before = running.agents()
    running.cloud.add_event(running.storage_id, "RESTART")
    running.wait_output(r"User requested application restart \"RESTART\"")
    running.wait_output(r"Re-initialization successful\.")
    running.wait_output(r"Initialization successful", count=2)

    def all_new():
        now = running.agents()
        return now if set(now) == set(DEFAULT_AGENTS) and not set(now.values()) & set(before.values()) else None

    wait_for(all_new, 90, what="every agent restarted")
    wait_for(lambda: not running.events(), 30, what="RESTART purged")


def test_second_instance_ends_with_code_1(running):
    second = running.start(name="second")
    assert second.wait(60) == 1
    assert "already running" in running.output(second)
    assert running.proc.poll() is None
    assert set(running.agents()) == set(DEFAULT_AGENTS)


def test_sigterm_stops_everything_and_reports_offline(running):
    sid = running.proc.pid
    started = time.monotonic()
    code = running.stop(timeout=130)
    assert code == 0
    assert time.monotonic() - started < 130
    wait_for(lambda: not session_processes(sid), 20, what="no process left")
    bodies = [r.get("body") or {} for r in running.cloud.requests(r"/gateway/report/$")]
    assert bodies and bodies[-1].get("status") == "OFFLINE"
    # The temporary folder is gone.
    assert not list(running.tmp_dir.glob("tarnel_storage_gateway_*"))


def test_cloud_down_at_start_is_retried_until_it_answers(make_gateway):
    gw = make_gateway().start_cloud()
    gw.cloud.add_fault(method="GET", path=r"/API/files/$", drop=True, times=4)
    gw.start()
    gw.wait_output(r"Initialization successful", timeout=120)
    gw.wait_agents()
    hits = [r for r in gw.cloud.requests(r"/API/files/$")]
    assert len(hits) >= 5



def test_unreadable_cloud_answers_at_start_are_retried(make_gateway):
    # A cut-off roles answer, and answers nested 100,000 levels deep, each
    # once: every one is retried as a server error and the start goes on.
    gw = make_gateway().start_cloud()
    deep = "[" * 100000 + "]" * 100000
    gw.cloud.add_fault(method="GET", path=r"/users/current/roles/$", raw='{"objects": [{"name": "can_', times=1)
    gw.cloud.add_fault(method="GET", path=rf"/storages/{gw.storage_id}/transcoders/$", raw=deep, times=1)
    gw.cloud.add_fault(method="GET", path=rf"/storages/{gw.storage_id}/$", raw=deep, times=1)
    gw.cloud.add_fault(method="GET", path=r"/gateway/events/$", raw=deep, times=1)
    gw.start()
    gw.wait_output(r"Initialization successful", timeout=120)
    gw.wait_agents()
    wait_for(lambda: len(gw.cloud.requests(r"/gateway/events/$")) >= 2, 60, what="events read again")
    out = gw.output()
    assert gw.proc.poll() is None
    assert "Supervisor failed" not in out
    assert "stack-overflow" not in out
    for path in ("roles/", "transcoders/", "events/"):
        assert re.search(rf"GET call to \S*{path} answered 200 with a body that is not readable JSON", out), path
    assert "nested deeper than 300 levels" in out
    assert len(gw.cloud.requests(r"/users/current/roles/$")) >= 2
