"""Outputs written whole or not at all: made under a temporary name beside the target, then
renamed into its place, so that a failure leaves no partial output and an existing one as it was."""

from __future__ import annotations

import os
import secrets
import shutil
from collections.abc import Callable


def temporary_beside(target: str) -> str:
    parent, name = os.path.split(os.path.abspath(target))
    return os.path.join(parent, f".{name}.{secrets.token_hex(4)}.tmp")


def replace_file(target: str, write: Callable[[str], object]) -> None:
    """write(path) makes the file at a temporary path; it then replaces the target."""
    temporary = temporary_beside(target)
    try:
        write(temporary)
        os.replace(temporary, target)
    finally:
        if os.path.lexists(temporary):
            os.remove(temporary)


def replace_folder(target: str, fill: Callable[[str], object]) -> None:
    """fill(path) fills a new folder at a temporary path; it then takes the target's place."""
    temporary = temporary_beside(target)
    os.mkdir(temporary)
    try:
        fill(temporary)
        if os.path.lexists(target):
            old = temporary + ".old"
            os.rename(target, old)
            try:
                os.rename(temporary, target)
            except BaseException:
                os.rename(old, target)
                raise
            shutil.rmtree(old)
        else:
            os.rename(temporary, target)
    finally:
        if os.path.lexists(temporary):
            shutil.rmtree(temporary)
