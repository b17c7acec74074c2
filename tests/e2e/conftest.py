"""Shared fixtures of the end-to-end tests: where the built binaries are."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def binary_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("TSG_BINARY_DIR", ROOT / "build" / "test"))


@pytest.fixture(scope="session")
def brennick() -> pathlib.Path:
    path = binary_dir() / "brennick"
    if not path.exists():
        pytest.fail(f"brennick binary not built at {path}")
    return path
