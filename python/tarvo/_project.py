"""The project's version where no build wrote it into _version.py: read
from the top CMakeLists.txt of the source tree the package lies in, the one
place the version is written."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Optional


def source_version(root: Optional[Path] = None) -> str:
    """The VERSION of ``project(tarvo ...)`` in root's CMakeLists.txt (by
    default the source tree's), or "0+unknown" where there is none."""
    top = (root or Path(__file__).resolve().parents[2]) / "CMakeLists.txt"
    try:
        found = re.search(r"^project\(tarvo\s+VERSION\s+([0-9][0-9.]*)", top.read_text(encoding="utf-8"), re.M)
    except OSError:
        found = None
    # A copy of the sources outside the tree still imports.
    return found.group(1) if found else "0+unknown"
