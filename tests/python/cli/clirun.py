"""The command run as a user runs it, and a small network to run it on."""

from __future__ import annotations

import resource
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import korvante


@dataclass
class Done:
    status: int
    out: str
    err: str


def run(*args: str, cwd: Path | None = None, timeout: float = 120,
        limit: int | None = None) -> Done:
    """`korvante ARGS` as a user runs it: a new process, its status and both streams; with a
    limit, files it writes cannot grow past that many bytes."""
    done = subprocess.run([sys.executable, "-m", "korvante", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout,
                          preexec_fn=None if limit is None else lambda: size_limited(limit))
    return Done(done.returncode, done.stdout, done.stderr)


def size_limited(limit: int) -> None:
    """In a new process: writes past the limit fail (SIGXFSZ ignored, so that the write fails
    with EFBIG rather than the process being killed)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def town(**changes) -> korvante.Network:
    nodes = {"N": [1, 2, 3, 4], "x": [0.0, 1.0, 1.0, 0.0], "y": [0.0, 0.0, 1.0, 1.0],
             "name": ["Depot", "Mill", "Quay", "Station"]}
    links = {"A": [1, 2, 3, 4], "B": [2, 3, 4, 1], "length": [1.0, 1.5, 1.0, 2.0],
             "street": ["High Street", "", "Bridge Road", ""]}
    options = dict(speed=np.full((9, 99), 50.0), banner="NET Town", zones=2) | changes
    return korvante.Network(options.pop("nodes", nodes), options.pop("links", links), **options)
