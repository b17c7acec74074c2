"""tollgarth: the service host runs the same supervisor and stops on its stop event."""
import signal
import subprocess

import pytest

from gateway_harness import DEFAULT_AGENTS, Gateway, session_processes, wait_for


@pytest.fixture
def tollgarth(brennick):
    path = brennick.parent / "tollgarth"
    if not path.exists():
        pytest.fail(f"tollgarth binary not built at {path}")
    return path


def test_version_and_missing_config(tollgarth, tmp_path):
    out = subprocess.run([str(tollgarth), "--version"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert out.stdout.startswith("tarnel Storage Gateway, version ")
    env = {"TSG_LOG_DIR": str(tmp_path), "PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}
    out = subprocess.run([str(tollgarth)], capture_output=True, text=True, timeout=30, env=env)
    assert out.returncode == 1
    assert "No configuration file path found in service arguments. Provide --config value." in out.stdout
    events = (tmp_path / "tollgarth_events.log").read_text()
    assert "Prepare service" in events and "Starting service" in events


def test_service_runs_the_supervisor_and_stops_on_its_stop_event(tollgarth, tmp_path):
    gw = Gateway(tmp_path, tollgarth).start_cloud()
    try:
        gw.start()
        gw.wait_output(r"Initialization successful")
        gw.wait_agents(DEFAULT_AGENTS)
        gw.proc.send_signal(signal.SIGTERM)
        assert gw.proc.wait(130) == 0
        wait_for(lambda: not session_processes(gw.proc.pid), 20, what="no process left")
        out = gw.output()
        assert "Service stopped" in out
        events = (gw.log_dir / "tollgarth_events.log").read_text()
        for line in ("Prepare service", "Starting service", "Stop service", "Service stopped"):
            assert line in events
        assert "SERVICE_STOP_PENDING" in (gw.log_dir / "tollgarth.log").read_text()
        # TSG_LOG_DIR also holds the configuration's own log file.
        assert "File ingest timeout" in (gw.log_dir / "tarnel_storage_gateway.log").read_text()
        bodies = [r.get("body") or {} for r in gw.cloud.requests(r"/gateway/report/$")]
        assert bodies and bodies[-1].get("status") == "OFFLINE"
        # The service keeps its temporary folder.
        assert list(gw.tmp_dir.glob("tarnel_storage_gateway_*"))
    finally:
        gw.kill_everything()


def test_restart_whose_reinitialisation_keeps_failing_ends_with_code_1(tollgarth, tmp_path):
    gw = Gateway(tmp_path, tollgarth).start_cloud()
    try:
        gw.start()
        gw.wait_output(r"Initialization successful")
        gw.wait_agents(DEFAULT_AGENTS)
        # Every later initialisation refuses the storage.
        gw.cloud.seed({"storages": [{"id": gw.storage_id, "method": "S3"}]})
        gw.cloud.add_event(gw.storage_id, "RESTART")
        assert gw.proc.wait(180) == 1
        out = gw.output()
        assert "Init reached retry limit, exiting" in out
        assert "Initialization failed" in out
        assert "Service crashed" not in out
        wait_for(lambda: not session_processes(gw.proc.pid), 20, what="no process left")
        events = (gw.log_dir / "tollgarth_events.log").read_text()
        assert "Initialization failed" in events
    finally:
        gw.kill_everything()
