"""The exceptions: one hierarchy under `Error`, built from the library's last
error."""

from __future__ import annotations

import ctypes
import os
import re
import sys
from typing import Optional

# Last-error codes of the flat interface (tarvo.h).
ERROR_NONE = 0
ERROR_IO = 1
ERROR_PROTOCOL = 2
ERROR_NOT_CONNECTED = 2250
ERROR_TYPE_MISMATCH = 4
ERROR_INVALID_ID = 5
ERROR_OTHER = 255


class Error(Exception):
    """Every failure the package reports.

    `code` is the flat interface's last-error code (an ``ERROR_*`` value, or
    None where the library recorded nothing), `sub_code` its sub-code and
    `message` the library's own text.
    """

    def __init__(self, message: str, code: Optional[int] = None, sub_code: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.sub_code = sub_code

    def __str__(self) -> str:
        return self.message


class LibraryError(Error):
    """libtarvo-0 cannot be found or loaded, or is not one this package can
    use."""


class IOError(Error):  # noqa: A001 - the name the interface promises
    """The transport failed: `errno` is the system's error code (on Windows
    GetLastError's). The connection stays failed until `reconnect`."""

    @property
    def errno(self) -> int:
        """The system's error code."""
        return self.sub_code

    def __str__(self) -> str:
        if not self.errno:
            return self.message
        if sys.platform == "win32":
            # GetLastError's and Winsock's codes, which strerror does not know.
            return f"{self.message} ({ctypes.FormatError(self.errno)})"
        return f"{self.message} ({os.strerror(self.errno)})"


class ProtocolError(Error):
    """The simulator refused the request; the connection stays usable.

    `result` is its result code (one of the class constants), `position` the
    position of the refused entry in a batch, where the simulator names one,
    else None.
    """

    INVALID_COMMAND = 1
    UNKNOWN_DATAREF = 2
    INVALID_TYPE = 3
    INVALID_LENGTH = 4
    INVALID_OFFSET = 5
    INVALID_COUNT = 6
    INVALID_ID = 7
    INVALID_DURATION = 8
    OTHER_ERROR = 255

    @property
    def result(self) -> int:
        """The simulator's result code."""
        return self.sub_code

    @property
    def position(self) -> Optional[int]:
        """The refused entry's position in its batch, or None."""
        # The flat interface carries it in the message only: "... (# 3)".
        found = re.search(r"\(# (-?\d+)\)$", self.message)
        return int(found.group(1)) if found else None


class NotConnectedError(Error):
    """There is no open connection: never connected, closed, or not yet
    reconnected."""


class TypeMismatchError(Error):
    """A batch entry was used as a type it does not have."""


class InvalidIDError(Error):
    """A batch has no entry with that index."""


_CLASSES = {
    ERROR_IO: IOError,
    ERROR_PROTOCOL: ProtocolError,
    ERROR_NOT_CONNECTED: NotConnectedError,
    ERROR_TYPE_MISMATCH: TypeMismatchError,
    ERROR_INVALID_ID: InvalidIDError,
}


def from_last_error(code: int, sub_code: int, message: Optional[bytes], context: str = "") -> Error:
    """The exception for a last error as the library recorded it."""
    text = message.decode("utf-8", "replace") if message else f"tarvo error {code}"
    if context:
        text = f"{context}: {text}"
    return _CLASSES.get(code, Error)(text, code, sub_code)
