"""Runs the edge transcoder (brennick-edge) against the cloud fake.

An EdgeWorker is a Gateway without a storage of its own: its configuration
has no storage id, its databases live in the data folder under the app id."""
import pathlib

from gateway_harness import MAGICK_CONFIG_DIR, Gateway


class EdgeWorker(Gateway):
    def __init__(self, tmp_path, binary, transcoder_id=None, extra_config=(), **kwargs):
        super().__init__(tmp_path, binary, **kwargs)
        self.transcoder_id = transcoder_id
        self.extra_config = list(extra_config)

    def write_config(self, url=None):
        lines = [
            "[main]",
            f"tarnel-url = {url or self.cloud.url}",
            f"app-id = {self.cloud.app_id}",
            f"auth-token = {self.cloud.auth_token}",
            f"data-location = {self.data_dir}",
            f"sleep-time = {self.sleep_time}",
            f"image-magick-config = {MAGICK_CONFIG_DIR}",
            "fast-extract-mediainfo-timeout = 60",
            "extract-mediainfo-timeout = 60",
        ]
        if self.transcoder_id:
            lines.append(f"transcoder-id = {self.transcoder_id}")
        self.config_path.write_text("\n".join([*lines, *self.extra_config, ""]))

    @property
    def db_dir(self):
        return pathlib.Path(self.data_dir) / self.cloud.app_id

    def main_db_rows(self, sql, args=()):
        import sqlite3
        conn = sqlite3.connect(str(self.db_dir / "main.db"), timeout=30)
        try:
            return conn.execute(sql, args).fetchall()
        finally:
            conn.close()
