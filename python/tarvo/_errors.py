"""The exceptions: one hierarchy under `Error`, built from the library's last
error."""

from __future__ import annotations

import ctypes
import os
import sys
from typing import Dict, Optional, Type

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


class TransportError(Error, OSError):
    """The transport failed, or a time limit ran out: `errno` is the
    system's error code (on Windows GetLastError's or Winsock's), for
    example ``errno.ETIMEDOUT``. An `OSError`, so ``except OSError`` catches
    it too. The connection stays failed until `reconnect`."""

    def __init__(self, message: str, code: Optional[int] = None, sub_code: int = 0) -> None:
        super().__init__(message, code, sub_code)
        self.errno = sub_code
        if sub_code:
            self.strerror = _system_text(sub_code)

    def __str__(self) -> str:
        return f"{self.message} ({self.strerror})" if self.strerror else self.message


def _system_text(code: int) -> str:
    if sys.platform == "win32":
        # GetLastError's and Winsock's codes, which strerror does not know.
        return ctypes.FormatError(code)
    return os.strerror(code)


class ProtocolError(Error):
    """The simulator refused the request; the connection stays usable.

    `result` is its result code (one of the class constants), `position` the
    position of the refused entry in a batch (0 for the first), where the
    simulator names one, else None.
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

    def __init__(self, message: str, code: Optional[int] = None, sub_code: int = 0,
                 result: Optional[int] = None, position: Optional[int] = None) -> None:
        super().__init__(message, code, sub_code)
        #: The simulator's result code.
        self.result = sub_code if result is None else result
        #: The refused entry's position in its batch, or None.
        self.position = position


class NotConnectedError(Error):
    """There is no open connection: never connected, closed, or not yet
    reconnected."""


class TypeMismatchError(Error):
    """A batch entry was used as a type it does not have."""


class InvalidIDError(Error):
    """A batch has no entry with that index."""


_CLASSES: Dict[int, Type[Error]] = {
    ERROR_IO: TransportError,
    ERROR_PROTOCOL: ProtocolError,
    ERROR_NOT_CONNECTED: NotConnectedError,
    ERROR_TYPE_MISMATCH: TypeMismatchError,
    ERROR_INVALID_ID: InvalidIDError,
}


def from_last_error(code: int, sub_code: int, message: Optional[bytes], context: str = "",
                    result: int = -1, position: int = -1) -> Error:
    """The exception for a last error as the library recorded it; result and
    position as the library's accessors give them (-1 for none)."""
    text = message.decode("utf-8", "replace") if message else f"tarvo error {code}"
    if context:
        text = f"{context}: {text}"
    if code == ERROR_PROTOCOL:
        return ProtocolError(text, code, sub_code, None if result < 0 else result,
                             None if position < 0 else position)
    return _CLASSES.get(code, Error)(text, code, sub_code)
