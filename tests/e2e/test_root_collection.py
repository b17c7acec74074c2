"""With collection mapping on, the initialisation process sets up the folder mirror's root."""
from gateway_harness import Gateway

MOUNT_EXTERNAL_ID = "ebb41a68-e4cb-11e7-af85-f45c89b15ba1"


def test_initialisation_creates_mount_and_root_collection_once(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick, settings={"enable_collection_directory_mapping": True}).start_cloud()
    try:
        gw.start()
        gw.wait_output(r"Initialization successful")
        collections = gw.cloud.state().get("collections", {})
        if isinstance(collections, dict):
            collections = list(collections.values())
        mounts = [c for c in collections if c.get("external_id") == MOUNT_EXTERNAL_ID]
        assert len(mounts) == 1, collections
        roots = [c for c in collections if c.get("parent_id") == mounts[0]["id"]]
        assert len(roots) == 1, collections
        assert roots[0].get("storage_id") == gw.storage_id
    finally:
        gw.kill_everything()
