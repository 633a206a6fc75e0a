"""Fixtures: a default network image, as bytes and as a file."""

import pytest

from netimage import NetworkImage


@pytest.fixture
def image():
    return NetworkImage()


@pytest.fixture
def sample_bytes(image):
    return image.bytes()


@pytest.fixture
def sample_path(tmp_path, image):
    return image.write(tmp_path / "sample.net")
