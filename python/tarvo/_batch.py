"""Batches: datarefs read or written together in one exchange."""

from __future__ import annotations

import ctypes
import struct
from typing import TYPE_CHECKING, Any, Generic, Iterator, List, Optional, Tuple, TypeVar

from . import _buffers, _checks
from ._buffers import BYTE, FLOAT, INT, Kind, WritableBuffer
from ._errors import Error
from ._library import LOCK

if TYPE_CHECKING:
    from ._connection import Connection

T = TypeVar("T")


class Entry(Generic[T]):
    """One dataref of a batch, as its add method returned it.

    `value` reads or writes the entry's value in the batch, without traffic:
    a getter's `execute` fills the values, a setter's sends them.
    """

    def __init__(self, batch: "Batch", index: int, name: str, length: int = 1, offset: int = 0) -> None:
        self.batch = batch
        #: Position in the batch, 0 for the first entry.
        self.index = index
        self.name = name
        #: Elements (bytes for byte arrays); 1 for a scalar.
        self.length = length
        self.offset = offset
        lib = batch._lib
        self._read = getattr(lib, f"tarvo_multi_get_{self._adds}")
        self._write = getattr(lib, f"tarvo_multi_set_{self._adds}")
        self._pointer = getattr(lib, f"tarvo_multi_get_{self._adds}_ptr")

    def __repr__(self) -> str:
        return f"<tarvo.{type(self).__name__} #{self.index} {self.name!r}>"

    # The flat add function's type part ("int", "float_array", ...).
    _adds = ""

    def _extent(self) -> Tuple[int, ...]:
        return ()

    @property
    def value(self) -> T:
        """The entry's value in the batch."""
        with LOCK:
            return self._get(self.batch._id)

    @value.setter
    def value(self, value: T) -> None:
        with LOCK:
            self._set(self.batch._id, value)

    # Both run under LOCK, on the batch handle given.
    def _get(self, bid: int) -> T:
        raise NotImplementedError

    def _set(self, bid: int, value: T) -> None:
        raise NotImplementedError

    def _check(self, result: int) -> int:
        return self.batch._check(result, f"{self.name} (entry {self.index})")

    # How Batch.values() finds the value among the batch's bytes: its address
    # (0 for none), its struct code, how many items that code unpacks to, and
    # its size; _from_items makes the value of those items.
    def _address(self, bid: int) -> int:
        raise NotImplementedError

    def _shape(self) -> Tuple[str, int, int]:
        raise NotImplementedError

    def _from_items(self, items: Tuple[Any, ...]) -> T:
        raise NotImplementedError


class _Scalar(Entry[T]):
    _cell_type: Any = None
    _code = ""
    # What a value to write must be, as _checks says it.
    _checked: Any = None

    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        self._cell = self._cell_type()
        self._ref = ctypes.byref(self._cell)
        self._view: Any = None
        self._layout = -1

    # The value is read and written in place, through the address the library
    # gives for it: a call into C costs more than the value itself.
    @property
    def value(self) -> T:
        """The entry's value in the batch."""
        with LOCK:
            return self._place().value  # type: ignore[no-any-return]

    @value.setter
    def value(self, value: T) -> None:
        value = self._checked(value, "value")
        with LOCK:
            self._place().value = value

    def _place(self) -> Any:
        batch = self.batch
        # The address holds until the batch's values move (Batch._layout).
        if self._layout != batch._layout:
            self._view = self._cell_type.from_address(self._address(batch._id))
            self._layout = batch._layout
        return self._view

    def _get(self, bid: int) -> T:
        self._check(self._read(self._ref, bid, self.index))
        return self._cell.value  # type: ignore[no-any-return]

    def _address(self, bid: int) -> int:
        address = self._pointer(bid, self.index)
        if not address:
            self._check(-1)
        return int(address)

    def _shape(self) -> Tuple[str, int, int]:
        return self._code, 1, ctypes.sizeof(self._cell_type)

    def _from_items(self, items: Tuple[Any, ...]) -> T:
        return items[0]  # type: ignore[no-any-return]

    def _set(self, bid: int, value: T) -> None:
        self._check(self._write(bid, self.index, self._checked(value, "value")))


class IntEntry(_Scalar[int]):
    """An int entry."""

    _cell_type, _adds, _code = ctypes.c_int, "int", "i"
    _checked = staticmethod(_checks.int32)


class FloatEntry(_Scalar[float]):
    """A float entry."""

    _cell_type, _adds, _code = ctypes.c_float, "float", "f"
    _checked = staticmethod(_checks.float32)


class DoubleEntry(_Scalar[float]):
    """A double entry."""

    _cell_type, _adds, _code = ctypes.c_double, "double", "d"
    _checked = staticmethod(_checks.real)


class _Array(Entry[T]):
    _kind: Kind = FLOAT

    def _extent(self) -> Tuple[int, ...]:
        return self.length, self.offset

    def _get(self, bid: int) -> T:
        dest = self._kind.new(self.length)
        n = self._check(self._read(dest, self.length, 0, bid, self.index)) if self.length else 0
        return self._kind.values(dest, n)  # type: ignore[no-any-return]

    def _set(self, bid: int, value: Any) -> None:
        source, n = _buffers.readable(value, self._kind, "value")
        if n > self.length:
            raise ValueError(f"{n} values for an entry of {self.length}")
        # A length of 0 would mean "to the end of the entry".
        if n:
            self._check(self._write(bid, self.index, source, n, 0))

    def _address(self, bid: int) -> int:
        # None for an empty entry, without an error.
        return int(self._pointer(bid, self.index, 0) or 0) if self.length else 0

    def _shape(self) -> Tuple[str, int, int]:
        kind = self._kind
        return f"{self.length}{kind.code}", 1 if kind is BYTE else self.length, self.length * kind.size

    def _from_items(self, items: Tuple[Any, ...]) -> T:
        if self._kind is BYTE:
            return items[0] if items else b""  # type: ignore[no-any-return]
        return list(items)  # type: ignore[return-value]

    def read_into(self, out: WritableBuffer, offset: int = 0) -> int:
        """Copies the entry's elements from `offset` on into the caller's
        buffer, as many as it holds: the number copied."""
        dest, room = _buffers.writable(out, self._kind, None)
        if room == 0 or _checks.size(offset, "offset") >= self.length:
            return 0
        with LOCK:
            return self._check(self._read(dest, room, offset, self.batch._id, self.index))


class FloatArrayEntry(_Array[List[float]]):
    """A float array entry; `value` is a list, set from any sequence."""

    _kind, _adds = FLOAT, "float_array"


class IntArrayEntry(_Array[List[int]]):
    """An int array entry; `value` is a list, set from any sequence."""

    _kind, _adds = INT, "int_array"


class ByteArrayEntry(_Array[bytes]):
    """A byte array entry; `value` is bytes, set from any bytes-like."""

    _kind, _adds = BYTE, "byte_array"


class StringEntry(ByteArrayEntry):
    """A byte array entry read as text up to its first zero byte; setting it
    writes the text (UTF-8) zero-padded to the entry's length."""

    def _get(self, bid: int) -> Any:
        return _buffers.text(super()._get(bid))

    def _from_items(self, items: Tuple[Any, ...]) -> Any:
        return _buffers.text(super()._from_items(items))

    def _set(self, bid: int, value: Any) -> None:
        data = _checks.text(value, "value")
        if len(data) > self.length:
            raise ValueError(f"the text takes {len(data)} bytes, the entry {self.length}")
        super()._set(bid, data.ljust(self.length, b"\0"))


class Batch:
    """Datarefs read (`Getter`) or written (`Setter`) in one exchange.

    Add entries, `register` once, then `execute` again and again. Indexing
    by entry reads or writes its value: ``batch[entry]``. A batch belongs to
    its connection: closing the connection closes it.
    """

    _create = ""

    def __init__(self, connection: "Connection") -> None:
        self._connection = connection
        self._lib: Any = connection._lib
        self._run = connection._multi_execute
        self._entries: List[Entry[Any]] = []
        self._registered = False
        self._old: Optional[int] = None
        # Counts the moves of the value buffer, which the library makes on
        # every add; addresses into it are taken again after one.
        self._layout: int = 0
        self._reading: Optional[Tuple[int, struct.Struct, Any, Optional[List[Tuple[Entry[Any], int, int]]]]] = None
        with LOCK:
            self._id: int = getattr(self._lib, self._create)(connection._id)
            if self._id < 0:
                raise connection._error("create batch")

    def __repr__(self) -> str:
        return f"<tarvo.{type(self).__name__} of {len(self._entries)} entries>"

    def __enter__(self) -> "Batch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __len__(self) -> int:
        return len(self._entries)

    def __iter__(self) -> Iterator[Entry[Any]]:
        return iter(self._entries)

    def __getitem__(self, entry: Entry[T]) -> T:
        return self._own(entry).value

    def __setitem__(self, entry: Entry[T], value: T) -> None:
        self._own(entry).value = value

    def _own(self, entry: Entry[T]) -> Entry[T]:
        if not isinstance(entry, Entry) or entry.batch is not self:
            raise KeyError(f"{entry!r} is no entry of this batch")
        return entry

    @property
    def entries(self) -> Tuple[Entry[Any], ...]:
        """The entries, in the order they were added."""
        return tuple(self._entries)

    def values(self) -> List[Any]:
        """Every entry's value, in the order of the entries, read in one go
        from the batch's values: much cheaper than each `Entry.value` in
        turn for a large batch."""
        with LOCK:
            if self._reading is None or self._reading[0] != self._layout:
                self._reading = (self._layout,) + self._read_plan()
            _, layout, view, places = self._reading
            items = layout.unpack_from(view)
            if places is None:
                return list(items)
            return [entry._from_items(items[at:at + n]) for entry, at, n in places]

    def _read_plan(self) -> Tuple[struct.Struct, Any, Optional[List[Tuple[Entry[Any], int, int]]]]:
        # One struct over the span of memory that holds the values, with pad
        # bytes wherever the library leaves room between them.
        addresses = [entry._address(self._id) for entry in self._entries]
        placed = sorted((address, k) for k, address in enumerate(addresses) if address)
        base = cursor = placed[0][0] if placed else 0
        codes, start, count = ["="], {}, 0
        for address, k in placed:
            code, items, size = self._entries[k]._shape()
            if address < cursor:
                raise Error("the batch's values overlap")
            codes.append(f"{address - cursor}x{code}")
            start[k] = count
            count += items
            cursor = address + size
        view = (ctypes.c_char * (cursor - base)).from_address(base) if placed else b""
        places: Optional[List[Tuple[Entry[Any], int, int]]] = [
            (entry, start.get(k, 0), entry._shape()[1] if k in start else 0) for k, entry in enumerate(self._entries)]
        # Scalars alone, in the order of their entries: the items are the values.
        if all(isinstance(e, _Scalar) for e in self._entries) and [k for _, k in placed] == list(range(len(placed))):
            places = None
        return struct.Struct("".join(codes)), view, places

    @property
    def registered(self) -> bool:
        """Whether the batch is registered with the simulator."""
        return self._registered

    @property
    def closed(self) -> bool:
        """True once the batch or its connection was closed."""
        return bool(self._id < 0)

    def _check(self, result: int, what: str) -> int:
        """Call with LOCK held."""
        if result < 0:
            if self._id < 0:
                raise Error("the batch is closed")
            raise self._connection._error(what)
        return result

    # ---- entries -------------------------------------------------------------------

    def _add(self, cls: Any, name: str, *extent: int) -> Any:
        _checks.name(name)
        extent = tuple(_checks.size(n, what) for n, what in zip(extent, ("length", "offset")))
        with LOCK:
            index = self._add_to(self._id, cls._adds, name, extent)
            self._layout += 1
        entry = cls(self, index, name, *extent)
        self._entries.append(entry)
        return entry

    def _add_to(self, bid: int, adds: str, name: str, extent: Tuple[int, ...]) -> int:
        add = getattr(self._lib, f"tarvo_multi_add_{adds}")
        return self._check(add(bid, _checks.name(name), *extent), f"add {name}")

    def add_int(self, name: str) -> IntEntry:
        """Adds the int dataref `name`."""
        return self._add(IntEntry, name)  # type: ignore[no-any-return]

    def add_float(self, name: str) -> FloatEntry:
        """Adds the float dataref `name`."""
        return self._add(FloatEntry, name)  # type: ignore[no-any-return]

    def add_double(self, name: str) -> DoubleEntry:
        """Adds the double dataref `name`."""
        return self._add(DoubleEntry, name)  # type: ignore[no-any-return]

    def add_float_array(self, name: str, length: int, offset: int = 0) -> FloatArrayEntry:
        """Adds `length` elements of the float array `name` from element
        `offset` on."""
        return self._add(FloatArrayEntry, name, length, offset)  # type: ignore

    def add_int_array(self, name: str, length: int, offset: int = 0) -> IntArrayEntry:
        """Adds `length` elements of the int array `name` from element
        `offset` on."""
        return self._add(IntArrayEntry, name, length, offset)  # type: ignore

    def add_byte_array(self, name: str, length: int, offset: int = 0) -> ByteArrayEntry:
        """Adds `length` bytes of the byte array `name` from byte `offset`
        on."""
        return self._add(ByteArrayEntry, name, length, offset)  # type: ignore

    def add_string(self, name: str, length: int, offset: int = 0) -> StringEntry:
        """As `add_byte_array`, with the value as text (see `StringEntry`)."""
        return self._add(StringEntry, name, length, offset)  # type: ignore

    # ---- exchanges -----------------------------------------------------------------

    def register(self) -> None:
        """Registers the batch with the simulator, so that each `execute`
        sends only its registration. `Connection.reconnect` registers it
        again."""
        with LOCK:
            self._check(self._lib.tarvo_multi_register(self._id), "register")
        self._registered = True

    def unregister(self) -> None:
        """Withdraws the registration."""
        with LOCK:
            self._check(self._lib.tarvo_multi_unregister(self._id), "unregister")
        self._registered = False

    def execute(self) -> None:
        """Reads (getter) or writes (setter) every value in one exchange."""
        with LOCK:
            if self._run(self._id) < 0:
                self._check(-1, "execute")

    def close(self) -> None:
        """Unregisters and frees the batch. Closing again does nothing."""
        with LOCK:
            if self._id < 0:
                return
            result = self._lib.tarvo_multi_destroy_buffer(self._connection._id, self._id)
            self._connection._batches.remove(self)
            self._gone()
        # The batch is gone even when unregistering failed.
        if result < 0:
            with LOCK:
                error = self._connection._error("close batch")
            if error.code is not None:
                raise error

    # ---- moving to a new connection (Connection.reconnect, under LOCK) ---------

    def _move(self, new: int) -> None:
        values = [entry._get(self._id) for entry in self._entries]
        self._old = self._id
        self._layout += 1
        self._id = getattr(self._lib, self._create)(new)
        if self._id < 0:
            raise Error("create batch: failed")
        for entry in self._entries:
            self._add_to(self._id, entry._adds, entry.name, entry._extent())
        for entry, value in zip(self._entries, values):
            entry._set(self._id, value)
        if self._registered:
            self._check(self._lib.tarvo_multi_register(self._id), "register")

    def _move_back(self) -> None:
        if self._old is not None:
            self._id, self._old = self._old, None
            self._layout += 1

    def _gone(self) -> None:
        self._id = -1
        self._registered = False
        self._layout += 1

    def _moved(self) -> None:
        self._old = None


class Getter(Batch):
    """A batch whose `execute` reads every entry's value."""

    _create = "tarvo_multi_create_getter"


class Setter(Batch):
    """A batch whose `execute` writes every entry's value."""

    _create = "tarvo_multi_create_setter"
