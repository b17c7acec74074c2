"""Folders the gateway makes for itself, and the version its reports carry."""
import os
import re
import stat
import subprocess

import pytest

from gateway_harness import Gateway, wait_for


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick)
    # Folders that do not exist yet, so that the gateway makes every one of them.
    fresh = gw.tmp / "fresh"
    gw.data_dir, gw.log_dir, gw.run_dir = fresh / "data", fresh / "log", fresh / "run"
    yield gw
    gw.kill_everything()


def program_version(brennick):
    out = subprocess.run([str(brennick), "--version"], capture_output=True, text=True, timeout=30)
    return re.match(r"tarnel Storage Gateway, version (\S+)", out.stdout).group(1)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_folders_have_their_modes_and_reports_carry_the_version(gateway, brennick):
    gw = gateway.start_cloud()
    old = os.umask(0)  # the gateway inherits it: the modes must not depend on it
    try:
        gw.start()
    finally:
        os.umask(old)
    gw.wait_output(r"Initialization successful")
    reports = lambda: [r.get("body") or {} for r in gw.cloud.requests(r"/gateway/report/$")]  # noqa: E731
    wait_for(lambda: any(b.get("status") == "LIVE" for b in reports()), 60, what="LIVE report")
    wait_for(lambda: (gw.log_dir / gw.storage_id / "tarnel_storage_gateway.log").exists(), 30, what="storage log")

    expected = {gw.data_dir: 0o700, gw.data_dir / gw.storage_id: 0o700,
                gw.log_dir: 0o755, gw.log_dir / gw.storage_id: 0o755, gw.run_dir: 0o755}
    assert {str(p): oct(mode(p)) for p in expected} == {str(p): oct(m) for p, m in expected.items()}

    assert gw.stop() == 0
    bodies = reports()
    assert bodies[-1].get("status") == "OFFLINE"
    version = program_version(brennick)
    assert {b.get("version") for b in bodies} == {version}
