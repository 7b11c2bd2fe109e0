"""Finding, checking and loading libtarvo-0, and the lock around it."""

from __future__ import annotations

import ctypes
import importlib
import os
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from ._errors import LibraryError

try:
    from . import _speedups as _speedups  # also for _calls.py
except ImportError:  # Python before 3.11, Windows, a build without a compiler
    _speedups = None  # type: ignore[assignment]

#: Names a library file (or the folder holding it) to load instead of
#: searching.
LIBRARY_ENV = "TARVO_LIBRARY"

# The flat interface keeps process-wide tables without a lock of its own,
# and ctypes lets other threads run during a call: every call into the
# library, and the reading of the last error it leaves, happens under this.
# Reentrant, because the garbage collector may close an unreachable
# connection in the middle of a call that holds it. The compiled module's
# where the package has it: its hot calls take that one without a Python
# call, which after a round trip costs more than the rest of the method.
LOCK: Union["_speedups.Lock", "threading._RLock"] = (
    _speedups.LOCK if _speedups is not None else threading.RLock())

# Linux and Windows, the systems the project builds for.
FILE_NAME = "libtarvo-0.dll" if sys.platform == "win32" else "libtarvo-0.so.0"

_c = ctypes
_int, _size, _count = _c.c_int, _c.c_size_t, _c.c_int64
_str, _ptr = _c.c_char_p, _c.c_void_p
_pint, _psize = _c.POINTER(_c.c_int), _c.POINTER(_c.c_size_t)
_pfloat, _pdouble = _c.POINTER(_c.c_float), _c.POINTER(_c.c_double)

# Every function the package calls: result type and argument types, as
# tarvo.h declares them. Caller buffers and returned arrays go as void*, so
# that any buffer can be passed and any address read.
PROTOTYPES: Dict[str, Tuple[object, Sequence[object]]] = {
    "tarvo_connect": (_int, ()),
    "tarvo_connect_tcp": (_int, (_str,)),
    "tarvo_connect_tcp_port": (_int, (_str, _c.c_ushort)),
    "tarvo_connect_local": (_int, (_str,)),
    "tarvo_connect_tcp_port_timeout": (_int, (_str, _c.c_ushort, _int)),
    "tarvo_connect_local_timeout": (_int, (_str, _int)),
    "tarvo_get_last_connect_error": (_int, (_pint,)),
    "tarvo_get_last_connect_error_string": (_str, ()),
    "tarvo_get_last_error": (_int, (_int, _pint)),
    "tarvo_get_last_error_string": (_str, (_int,)),
    "tarvo_clear_last_error": (None, (_int,)),
    "tarvo_get_last_error_position": (_int, (_int,)),
    "tarvo_get_last_error_result": (_int, (_int,)),
    "tarvo_disconnect": (_int, (_int,)),
    "tarvo_reconnect": (_int, (_int,)),
    "tarvo_destroy": (_int, (_int,)),
    "tarvo_set_timeout": (_int, (_int, _int)),
    "tarvo_get_versions": (_int, (_int, _pint, _pint, _pint)),
    "tarvo_reload_plugins": (_int, (_int,)),
    "tarvo_save_situation": (_int, (_int, _str)),
    "tarvo_show_message": (_int, (_int, _str, _c.c_float)),
    "tarvo_register_hotkeys": (_int, (_int, _ptr, _size)),
    "tarvo_query_hotkeys": (_int, (_int, _ptr, _size)),
    "tarvo_unregister_hotkeys": (_int, (_int,)),
    "tarvo_get_int": (_int, (_pint, _int, _str)),
    "tarvo_get_float": (_int, (_pfloat, _int, _str)),
    "tarvo_get_double": (_int, (_pdouble, _int, _str)),
    "tarvo_get_float_array": (_count, (_ptr, _size, _size, _int, _str)),
    "tarvo_get_int_array": (_count, (_ptr, _size, _size, _int, _str)),
    "tarvo_get_byte_array": (_count, (_ptr, _size, _size, _int, _str)),
    "tarvo_get_float_array_new": (_ptr, (_psize, _size, _int, _str)),
    "tarvo_get_int_array_new": (_ptr, (_psize, _size, _int, _str)),
    "tarvo_get_byte_array_new": (_ptr, (_psize, _size, _int, _str)),
    "tarvo_free": (None, (_ptr,)),
    "tarvo_set_int": (_int, (_int, _str, _int)),
    "tarvo_set_float": (_int, (_int, _str, _c.c_float)),
    "tarvo_set_double": (_int, (_int, _str, _c.c_double)),
    "tarvo_set_float_array": (_int, (_int, _str, _ptr, _size, _size)),
    "tarvo_set_int_array": (_int, (_int, _str, _ptr, _size, _size)),
    "tarvo_set_byte_array": (_int, (_int, _str, _ptr, _size, _size)),
    "tarvo_set_string": (_int, (_int, _str, _str, _size, _size)),
    "tarvo_multi_create_getter": (_int, (_int,)),
    "tarvo_multi_create_setter": (_int, (_int,)),
    "tarvo_multi_destroy_buffer": (_int, (_int, _int)),
    "tarvo_multi_add_int": (_count, (_int, _str)),
    "tarvo_multi_add_float": (_count, (_int, _str)),
    "tarvo_multi_add_double": (_count, (_int, _str)),
    "tarvo_multi_add_float_array": (_count, (_int, _str, _size, _size)),
    "tarvo_multi_add_int_array": (_count, (_int, _str, _size, _size)),
    "tarvo_multi_add_byte_array": (_count, (_int, _str, _size, _size)),
    "tarvo_multi_finalize": (_int, (_int,)),
    "tarvo_multi_register": (_int, (_int,)),
    "tarvo_multi_unregister": (_int, (_int,)),
    "tarvo_multi_unregister_safely": (_int, (_int,)),
    "tarvo_multi_execute": (_int, (_int,)),
    "tarvo_multi_set_int": (_int, (_int, _size, _int)),
    "tarvo_multi_get_int": (_int, (_pint, _int, _size)),
    "tarvo_multi_get_int_const_ptr": (_ptr, (_int, _size)),
    "tarvo_multi_get_int_ptr": (_ptr, (_int, _size)),
    "tarvo_multi_set_float": (_int, (_int, _size, _c.c_float)),
    "tarvo_multi_get_float": (_int, (_pfloat, _int, _size)),
    "tarvo_multi_get_float_const_ptr": (_ptr, (_int, _size)),
    "tarvo_multi_get_float_ptr": (_ptr, (_int, _size)),
    "tarvo_multi_set_double": (_int, (_int, _size, _c.c_double)),
    "tarvo_multi_get_double": (_int, (_pdouble, _int, _size)),
    "tarvo_multi_get_double_const_ptr": (_ptr, (_int, _size)),
    "tarvo_multi_get_double_ptr": (_ptr, (_int, _size)),
    "tarvo_multi_set_float_array": (_count, (_int, _size, _ptr, _size, _size)),
    "tarvo_multi_get_float_array": (_count, (_ptr, _size, _size, _int, _size)),
    "tarvo_multi_get_float_array_ptr": (_ptr, (_int, _size, _size)),
    "tarvo_multi_set_int_array": (_count, (_int, _size, _ptr, _size, _size)),
    "tarvo_multi_get_int_array": (_count, (_ptr, _size, _size, _int, _size)),
    "tarvo_multi_get_int_array_ptr": (_ptr, (_int, _size, _size)),
    "tarvo_multi_set_byte_array": (_count, (_int, _size, _ptr, _size, _size)),
    "tarvo_multi_get_byte_array": (_count, (_ptr, _size, _size, _int, _size)),
    "tarvo_multi_get_byte_array_ptr": (_ptr, (_int, _size, _size)),
    "tarvo_multi_set_string": (_count, (_int, _size, _str, _size)),
    "tarvo_multi_get_string_ptr": (_str, (_int, _size, _size)),
}


def _package_dir() -> Path:
    return Path(__file__).resolve().parent


def _installed_library_dir() -> Optional[Path]:
    """The prefix's library folder when `cmake --install` put the package
    there; it records the way from the package to it in _layout.py."""
    try:
        layout = importlib.import_module(f"{__package__}._layout")
    except ImportError:
        return None
    return (_package_dir() / str(layout.LIBRARY_DIR)).resolve()


def candidates() -> List[Tuple[str, str]]:
    """Where the library is looked for, in order: (how it was found, what to
    load). A path is loaded as it is; a bare name through the system's
    search."""
    bundled = _package_dir() / FILE_NAME
    # The wheels' own library, built with this very package: never another.
    if bundled.exists():
        return [("inside the package", str(bundled))]
    env = os.environ.get(LIBRARY_ENV)
    if env:
        path = Path(env)
        if path.is_dir():
            path = path / FILE_NAME
        # An explicit choice is not passed over for one found by searching.
        return [(LIBRARY_ENV, str(path))]
    found = []
    installed = _installed_library_dir()
    if installed is not None and (installed / FILE_NAME).exists():
        found.append(("beside the package", str(installed / FILE_NAME)))
    found.append(("system search", FILE_NAME))
    return found


def check(library: ctypes.CDLL, path: str) -> None:
    """Declares every function's prototype; refuses a library that lacks one."""
    missing = [name for name in PROTOTYPES if not hasattr(library, name)]
    if missing:
        shown = ", ".join(missing[:8]) + (", ..." if len(missing) > 8 else "")
        raise LibraryError(
            f"{path} is not a libtarvo-0 this package can use: it does not export "
            f"{len(missing)} of the functions the package calls ({shown})"
        )
    for name, (restype, argtypes) in PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = list(argtypes)


class _DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]


def _file_of(handle: ctypes.CDLL) -> Optional[str]:
    """The file the system loaded for handle, where it can tell."""
    try:
        if sys.platform == "win32":
            buffer = ctypes.create_unicode_buffer(32768)
            kernel = ctypes.WinDLL("kernel32", use_last_error=True)
            n = kernel.GetModuleFileNameW(ctypes.c_void_p(handle._handle), buffer, len(buffer))
            return buffer.value if n else None
        info = _DlInfo()
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        address = ctypes.cast(handle.tarvo_connect_tcp, ctypes.c_void_p)
        if dladdr(address, ctypes.byref(info)) and info.fname:
            return os.fsdecode(info.fname)
    except (AttributeError, OSError):
        pass
    return None


class Library:
    """The loaded library and where it came from.

    `handle` has every prototype declared.
    """

    def __init__(self, handle: ctypes.CDLL, path: str, how: str) -> None:
        self.handle = handle
        self.path = path
        self.how = how

    def bare(self, name: str, restype: Any = ctypes.c_int) -> Any:
        """The function name without a prototype: ctypes then passes ints,
        bytes and byref()s straight through instead of calling each
        argument type's converter, a good part of a call's cost. Only for
        calls whose arguments are checked first, and are ints for int
        parameters and ctypes objects for all others."""
        function = self.handle._FuncPtr((name, self.handle))
        function.restype = restype
        return function


_loaded: Optional[Library] = None
# Apart from LOCK, which callers of load() may hold.
_loading = threading.Lock()


def load() -> Library:
    """The library, loaded on first use in the order `candidates` gives."""
    global _loaded
    if _loaded is not None:
        return _loaded
    with _loading:
        if _loaded is None:
            _loaded = _load_first()
    return _loaded


# Folders that Windows searches for the libraries' own dependencies
# (libnubo-0.dll beside libtarvo-0.dll): kept open for the process's life.
_dll_folders: List[object] = []


def _open_library(how: str, what: str) -> ctypes.CDLL:
    if sys.platform == "win32" and how != "system search":
        # Since Python 3.8 a DLL's dependencies are not looked for on PATH
        # or in the current folder, only where the process says.
        _dll_folders.append(os.add_dll_directory(str(Path(what).resolve().parent)))
    return ctypes.CDLL(what)


def _load_first() -> Library:
    tried = []
    for how, what in candidates():
        try:
            handle = _open_library(how, what)
        except OSError as e:
            if how == "system search":
                tried.append(f"{what} ({how}): {e}")
                continue
            raise LibraryError(f"cannot load {what} ({how}): {e}") from e
        path = _file_of(handle) or what
        check(handle, path)
        return Library(handle, path, how)
    raise LibraryError(
        f"cannot find libtarvo-0: set {LIBRARY_ENV} to the library file, put it beside "
        f"the package, or install it where the system finds libraries; tried "
        + "; ".join(tried)
    )
