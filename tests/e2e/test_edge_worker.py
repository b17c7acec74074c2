"""The edge transcoder as a whole: brennick-edge against the cloud fake."""
import pytest

from conftest import binary_dir
from edge_harness import EdgeWorker
from gateway_harness import session_processes, wait_for


@pytest.fixture(scope="session")
def edge_binary():
    path = binary_dir() / "brennick-edge"
    if not path.exists():
        pytest.fail(f"brennick-edge binary not built at {path}")
    return path


@pytest.fixture
def make_worker(tmp_path, edge_binary):
    made = []

    def make(**kwargs):
        worker = EdgeWorker(tmp_path / f"edge{len(made)}", edge_binary, **kwargs)
        made.append(worker)
        return worker

    yield make
    for worker in made:
        worker.kill_everything()


def test_runs_one_transcode_worker_and_stops_cleanly(make_worker):
    worker = make_worker(debug=True).start_cloud()
    worker.start()
    worker.wait_output(r"Initialization successful")
    worker.wait_agents(["transcode_worker"])
    # The edge transcoder's own folders: databases under the app id.
    wait_for(lambda: (worker.db_dir / "main.db").exists(), 30, what="main.db in the edge data folder")
    assert worker.stop() == 0
    assert session_processes(worker.proc.pid) == {}
    # No storage of its own: no storage report, no storage-gateway events.
    assert worker.cloud.requests(r"/gateway/report/$") == []
    assert worker.cloud.requests(r"/gateway/events/") == []
