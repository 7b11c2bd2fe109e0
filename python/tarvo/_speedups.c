/* The package's hot calls, compiled: the single getters and the reads into
 * a caller's buffer, as the methods of Handle, which Connection derives
 * from; and the package's process-wide lock, which they take themselves.
 * ctypes spends more on a call's way in and out than the flat call itself
 * costs, and after a round trip that way runs cold; so does a lock taken
 * through Python calls, and so does a Python frame.
 *
 * The module never links against libtarvo-0: _calls.py hands it the
 * addresses of the functions in the library the package loaded, so that
 * the package's rules for finding it stay the only ones. Its checks are
 * the package's: a name goes through the package's check, and a read
 * whose arguments are anything but the common case goes to the package's
 * own code, which checks them and says what is wrong. Each call lets other
 * Python threads run while it waits for the simulator. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef int (*get_int_fn)(int*, int, const char*);
typedef int (*get_float_fn)(float*, int, const char*);
typedef int (*get_double_fn)(double*, int, const char*);
typedef int64_t (*get_array_fn)(void*, size_t, size_t, int, const char*);

/* The flat interface's functions: one library per process, bound once. */
static get_int_fn get_int_call;
static get_float_fn get_float_call;
static get_double_fn get_double_call;
enum { FLOAT_ARRAY, INT_ARRAY, BYTE_ARRAY, ARRAYS };
static get_array_fn get_array_calls[ARRAYS];
static const size_t element_sizes[ARRAYS] = {sizeof(float), sizeof(int), 1};

static int address(PyObject* value, void** out) {
  *out = PyLong_AsVoidPtr(value);
  if (*out == NULL && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_ValueError, "bind: a function address is 0");
  }
  return *out ? 0 : -1;
}

/* The package's names already checked, by name (_checks.NAMES, a dict),
   and its check of a new one (_checks.name), which keeps it there. */
static PyObject* checked_names;
static PyObject* check_name;

static int take_kind(PyObject* kind, int index);

static PyObject* bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  void* found[3 + ARRAYS];
  Py_ssize_t k;
  if (nargs != 3 + 3 + ARRAYS || !PyDict_Check(args[0]) || !PyCallable_Check(args[1]) || !PyTuple_Check(args[2]) ||
      PyTuple_Size(args[2]) != ARRAYS) {
    PyErr_SetString(PyExc_TypeError, "bind takes the checked names' dict, the check of a new name and the float, "
                                     "int and byte kinds, then the addresses of get_int, get_float, get_double and "
                                     "get_float_array, get_int_array, get_byte_array");
    return NULL;
  }
  for (k = 0; k < 3 + ARRAYS; ++k) {
    if (address(args[3 + k], &found[k]) < 0) return NULL;
  }
  for (k = 0; k < ARRAYS; ++k) {
    if (take_kind(PyTuple_GetItem(args[2], k), (int)k) < 0) return NULL;
  }
  Py_XDECREF(checked_names);
  Py_XDECREF(check_name);
  checked_names = args[0];
  check_name = args[1];
  Py_INCREF(checked_names);
  Py_INCREF(check_name);
  /* Object and function pointers have one size on every platform the
     project builds for; the casts go through an integer to say so. */
  get_int_call = (get_int_fn)(uintptr_t)found[0];
  get_float_call = (get_float_fn)(uintptr_t)found[1];
  get_double_call = (get_double_fn)(uintptr_t)found[2];
  for (k = 0; k < ARRAYS; ++k) get_array_calls[k] = (get_array_fn)(uintptr_t)found[3 + k];
  Py_RETURN_NONE;
}

static int unbound(void) {
  if (get_int_call) return 0;
  PyErr_SetString(PyExc_RuntimeError, "the compiled calls are not bound to a library yet");
  return -1;
}

/* The lock: reentrant, like threading.RLock, without a Python call on the
   way. Its state changes only with the interpreter held, so it needs no
   lock of its own, and taking it free or again, or giving it back with
   nobody waiting, is a few loads and stores. A thread that finds it taken
   waits on the gate with the interpreter let go: the first to wait closes
   the gate (takes it), and the owner that gives the lock back with
   threads waiting opens it (gives it back), which wakes one of them. A
   woken thread may find the lock taken again by one that came meanwhile,
   and waits again, as with threading.RLock. */
typedef struct {
  PyObject_HEAD
  PyThread_type_lock gate;
  unsigned long owner;
  unsigned long count;
  unsigned long waiting;
  /* The gate is taken. A thread just woken holds it before it can say
     so here: 0 then, and the next to wait finds it taken all the same. */
  int closed;
} Lock;

/* The package's own (LOCK), which the hot calls take. */
static Lock* package_lock;

static void lock_leave_queue(Lock* lock) {
  /* The last waiter gone: the gate open again for the next one. */
  if (--lock->waiting == 0 && lock->closed) {
    lock->closed = 0;
    PyThread_release_lock(lock->gate);
  }
}

/* The wait for a lock another thread holds. */
static int lock_wait(Lock* lock, unsigned long me) {
  PyLockStatus got;
  ++lock->waiting;
  for (;;) {
    if (!lock->closed) {
      /* Fails only where a woken thread holds it: closed all the same. */
      PyThread_acquire_lock(lock->gate, NOWAIT_LOCK);
      lock->closed = 1;
    }
    Py_BEGIN_ALLOW_THREADS
    got = PyThread_acquire_lock_timed(lock->gate, -1, 1);
    Py_END_ALLOW_THREADS
    if (got == PY_LOCK_ACQUIRED) lock->closed = 1;
    /* Interrupted: the handlers run here, as they would in Python code. */
    if (got == PY_LOCK_INTR && PyErr_CheckSignals() < 0) {
      lock_leave_queue(lock);
      return -1;
    }
    if (lock->count == 0) {
      lock->owner = me;
      lock->count = 1;
      lock_leave_queue(lock);
      return 0;
    }
  }
}

/* 0 once taken; -1 with the exception when a signal handler raised while
   waiting (the lock is then not taken). */
static int lock_take(Lock* lock) {
  const unsigned long me = PyThread_get_thread_ident();
  if (lock->count == 0) {
    lock->owner = me;
    lock->count = 1;
    return 0;
  }
  if (lock->owner != me) return lock_wait(lock, me);
  if (lock->count == ULONG_MAX) {
    PyErr_SetString(PyExc_OverflowError, "the lock is taken too many times");
    return -1;
  }
  ++lock->count;
  return 0;
}

static int lock_give(Lock* lock) {
  if (lock->count == 0 || lock->owner != PyThread_get_thread_ident()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    return -1;
  }
  if (--lock->count == 0) {
    lock->owner = 0;
    /* Opened once for all that wait: a woken one that finds it taken
       closes it again; one already woken needs no second opening. */
    if (lock->waiting && lock->closed) {
      lock->closed = 0;
      PyThread_release_lock(lock->gate);
    }
  }
  return 0;
}

static PyObject* lock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Lock* lock;
  if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Lock() takes no arguments");
    return NULL;
  }
  lock = (Lock*)PyType_GenericAlloc(type, 0);
  if (!lock) return NULL;
  lock->owner = 0;
  lock->count = 0;
  lock->waiting = 0;
  lock->closed = 0;
  lock->gate = PyThread_allocate_lock();
  if (!lock->gate) {
    Py_DECREF(lock);
    return PyErr_NoMemory();
  }
  return (PyObject*)lock;
}

static void lock_dealloc(PyObject* self) {
  Lock* lock = (Lock*)self;
  PyTypeObject* type = Py_TYPE(self);
  if (lock->gate) {
    /* Freeing a held lock is undefined for some of the system's locks. */
    if (lock->closed) PyThread_release_lock(lock->gate);
    PyThread_free_lock(lock->gate);
  }
  PyObject_Free(self);
  Py_DECREF(type);
}

static PyObject* lock_acquire(PyObject* self, PyObject* unused) {
  (void)unused;
  if (lock_take((Lock*)self) < 0) return NULL;
  Py_RETURN_TRUE;
}

static PyObject* lock_release(PyObject* self, PyObject* unused) {
  (void)unused;
  if (lock_give((Lock*)self) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject* lock_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)args;
  (void)nargs;
  return lock_release(self, NULL);
}

static PyMethodDef lock_methods[] = {
    {"acquire", lock_acquire, METH_NOARGS, "Waits until the lock is free or this thread's; returns True."},
    {"release", lock_release, METH_NOARGS, "Gives back one acquire; RuntimeError for a thread that has none."},
    {"__enter__", lock_acquire, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)(void (*)(void))lock_exit, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

/* A slot's function, as the slots take it (see bind for the cast). */
#define SLOT(function) ((void*)(uintptr_t)(function))

static PyType_Slot lock_slots[] = {
    {Py_tp_doc, (void*)"A reentrant lock, as threading.RLock, taken by the compiled calls without a Python call."},
    {Py_tp_new, SLOT(lock_new)},
    {Py_tp_dealloc, SLOT(lock_dealloc)},
    {Py_tp_methods, lock_methods},
    {0, NULL},
};

static PyType_Spec lock_spec = {"tarvo._speedups.Lock", sizeof(Lock), 0, Py_TPFLAGS_DEFAULT, lock_slots};

/* The connection's handle, in the object itself, and its hot calls as its
   own methods: Connection (_connection.py) derives from Handle, so that a
   call such as conn.get_int(name) runs no Python frame and reads no
   attribute, which after a round trip cost more than the call's own way.
   Python code sees the handle as the attribute _id. */
typedef struct {
  PyObject_HEAD
  int id;
} Handle;

static PyTypeObject* handle_type;

/* The connection's method that makes the exception for the failure just
   reported, called under the lock; and the one that reads an array in
   every other case than the common one, which the methods below make
   themselves. */
static PyObject* error_attribute;
static PyObject* read_attribute;
/* What offset is when left out. */
static PyObject* zero;

/* What a buffer to fill may hold, by kind: its format and item size, as
   the package's kinds accept them (Kind.accepted, handed over by bind). */
enum { FORMATS_KEPT = 16, FORMAT_LENGTH = 4 };
typedef struct {
  PyObject* kind;
  Py_ssize_t count;
  char formats[FORMATS_KEPT][FORMAT_LENGTH];
  Py_ssize_t item_sizes[FORMATS_KEPT];
} Accepted;
static Accepted accepted[ARRAYS];

static int take_kind(PyObject* kind, int index) {
  Accepted* into = &accepted[index];
  PyObject *pairs = PyObject_GetAttrString(kind, "accepted"), *iterator, *pair;
  into->count = 0;
  if (!pairs) return -1;
  iterator = PyObject_GetIter(pairs);
  Py_DECREF(pairs);
  if (!iterator) return -1;
  while ((pair = PyIter_Next(iterator))) {
    /* (format, item size) */
    const char* format =
        PyTuple_Check(pair) && PyTuple_Size(pair) == 2 ? PyUnicode_AsUTF8AndSize(PyTuple_GetItem(pair, 0), NULL) : NULL;
    Py_ssize_t size = format ? PyLong_AsSsize_t(PyTuple_GetItem(pair, 1)) : -1;
    int kept = format && size > 0 && strlen(format) < FORMAT_LENGTH && into->count < FORMATS_KEPT;
    if (kept) {
      strcpy(into->formats[into->count], format);
      into->item_sizes[into->count++] = size;
    }
    Py_DECREF(pair);
    if (!kept) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "bind: a kind accepts a format it cannot keep");
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  if (PyErr_Occurred()) return -1;
  Py_INCREF(kind);
  Py_XDECREF(into->kind);
  into->kind = kind;
  return 0;
}

static int accepts(int kind, const Py_buffer* view) {
  /* No format given means unsigned bytes. */
  const char* format = view->format ? view->format : "B";
  Py_ssize_t k;
  for (k = 0; k < accepted[kind].count; ++k) {
    if (accepted[kind].item_sizes[k] == view->itemsize && strcmp(accepted[kind].formats[k], format) == 0) return 1;
  }
  return 0;
}

static PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  allocfunc alloc = (allocfunc)(uintptr_t)PyType_GetSlot(type, Py_tp_alloc);
  Handle* made = (Handle*)alloc(type, 0);
  (void)args;
  (void)kwargs;
  /* Not open until the subclass says so. */
  if (made) made->id = -1;
  return (PyObject*)made;
}

static void handle_dealloc(PyObject* self) {
  /* A subclass's instance comes here last, from its own dealloc. */
  PyTypeObject* type = Py_TYPE(self);
  freefunc free_memory = (freefunc)(uintptr_t)PyType_GetSlot(type, Py_tp_free);
  free_memory(self);
  Py_DECREF(type);
}

static PyObject* handle_get_id(PyObject* self, void* unused) {
  (void)unused;
  return PyLong_FromLong(((Handle*)self)->id);
}

static int handle_set_id(PyObject* self, PyObject* value, void* unused) {
  long id;
  (void)unused;
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "the connection's handle cannot be deleted");
    return -1;
  }
  id = PyLong_AsLong(value);
  if (id == -1 && PyErr_Occurred()) return -1;
  if (id < INT_MIN || id > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "a connection handle is an int");
    return -1;
  }
  ((Handle*)self)->id = (int)id;
  return 0;
}

static int is_handle(PyObject* connection) {
  if (PyObject_TypeCheck(connection, handle_type)) return 1;
  PyErr_SetString(PyExc_TypeError, "the calls take a connection (tarvo._speedups.Handle)");
  return 0;
}

/* Takes the lock and reads the connection's handle under it; -1 with the
   exception and the lock not held. */
static int enter(PyObject* connection, int* handle) {
  if (lock_take(package_lock) < 0) return -1;
  *handle = ((Handle*)connection)->id;
  return 0;
}

/* Leaves the lock that enter took. When the call failed, first raises the
   connection's exception for it, made while the lock still keeps every
   other thread from a flat call that would replace the error: -1 then. */
static int leave(PyObject* connection, PyObject* what, int failed) {
  if (failed) {
    PyObject* error = PyObject_CallMethodObjArgs(connection, error_attribute, what, NULL);
    if (error && PyExceptionInstance_Check(error)) {
      PyErr_SetObject((PyObject*)Py_TYPE(error), error);
    } else if (error) {
      PyErr_SetString(PyExc_TypeError, "the connection's _error gave no exception");
    }
    Py_XDECREF(error);
  }
  if (lock_give(package_lock) < 0) return -1;
  return failed ? -1 : 0;
}

/* The arguments of a method, bound to its parameters by position, then by
   keyword, as Python binds them: parameters past positional can only be
   given by keyword. Unset ones stay NULL; the first is required. */
static PyObject* parameter_names[4];

static int parse(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Py_ssize_t parameters, Py_ssize_t positional, PyObject** values) {
  Py_ssize_t k, keywords = kwnames ? PyTuple_Size(kwnames) : 0;
  for (k = 0; k < parameters; ++k) values[k] = NULL;
  if (nargs > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", method, positional,
                 nargs);
    return -1;
  }
  for (k = 0; k < nargs; ++k) values[k] = args[k];
  for (k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);
    Py_ssize_t p;
    for (p = 0; p < parameters; ++p) {
      if (keyword == parameter_names[p] || PyUnicode_Compare(keyword, parameter_names[p]) == 0) break;
    }
    if (p == parameters) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, keyword);
      return -1;
    }
    if (values[p]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", method, keyword);
      return -1;
    }
    values[p] = args[nargs + k];
  }
  if (!values[0]) {
    PyErr_Format(PyExc_TypeError, "%s() missing required argument '%U'", method, parameter_names[0]);
    return -1;
  }
  return 0;
}

/* A dataref name's bytes (a new reference, which keeps them alive through
   the call): the checked ones looked up, a new one checked by the package,
   which raises what is wrong with it. */
static PyObject* name_bytes(PyObject* name) {
  PyObject* key = PyDict_GetItemWithError(checked_names, name);
  if (key) {
    Py_INCREF(key);
    return key;
  }
  /* Unhashable: the check says so as it says everything else. */
  PyErr_Clear();
  return PyObject_CallFunctionObjArgs(check_name, name, NULL);
}

/* get_int, get_float, get_double (name): the value. One body for the
   three types. */
#define SCALAR_GETTER(method, type, call, convert)                                                 \
  static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    int handle, result, failed;                                                                    \
    type value = 0;                                                                                \
    const char* name;                                                                              \
    PyObject *key, *given;                                                                         \
    if (parse(#method, args, nargs, kwnames, 1, 1, &given) < 0) return NULL;                       \
    if (unbound() < 0 || !(key = name_bytes(given))) return NULL;                                  \
    name = PyBytes_AsString(key);                                                                  \
    if (!name || enter(self, &handle) < 0) {                                                       \
      Py_DECREF(key);                                                                              \
      return NULL;                                                                                 \
    }                                                                                              \
    Py_BEGIN_ALLOW_THREADS                                                                         \
    result = call(&value, handle, name);                                                           \
    Py_END_ALLOW_THREADS                                                                           \
    failed = leave(self, given, result < 0);                                                       \
    Py_DECREF(key);                                                                                \
    return failed < 0 ? NULL : convert(value);                                                     \
  }

SCALAR_GETTER(get_int, int, get_int_call, PyLong_FromLong)
SCALAR_GETTER(get_float, float, get_float_call, PyFloat_FromDouble)
SCALAR_GETTER(get_double, double, get_double_call, PyFloat_FromDouble)

/* The read of count elements from offset on into view's memory (none for
   no view): the number stored. */
static PyObject* read_into(PyObject* connection, int kind, const char* name, Py_buffer* view, size_t count,
                           size_t offset, PyObject* what) {
  int handle, failed;
  int64_t result;
  if (enter(connection, &handle) < 0) return NULL;
  Py_BEGIN_ALLOW_THREADS
  result = get_array_calls[kind](view ? view->buf : NULL, count, offset, handle, name);
  Py_END_ALLOW_THREADS
  failed = leave(connection, what, result < 0);
  return failed < 0 ? NULL : PyLong_FromLongLong((long long)result);
}

/* An argument as a size_t, where it is a plain int that is one: 0 else,
   with no exception set. */
static int plain_size(PyObject* value, size_t* out) {
  if (!PyLong_CheckExact(value)) return 0;
  *out = PyLong_AsSize_t(value);
  if (*out == (size_t)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return 1;
}

/* get_float_array, get_int_array, get_byte_array
   (name, offset=0, length=None, *, out=None). The common case made here:
   the elements read into out, a buffer the kind accepts, with offset and
   length plain ints or left out. Every other, a list or bytes asked for or
   an argument to refuse, goes to the connection's _read, which makes it as
   the package makes it without the module. */
static PyObject* read_array(PyObject* self, int kind, const char* method, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject *values[4], *key, *got;
  size_t offset = 0, length = 0, room;
  const char* name;
  Py_buffer view;
  int fast = 1;
  if (parse(method, args, nargs, kwnames, 4, 3, values) < 0 || unbound() < 0) return NULL;
  if (!values[3] || values[3] == Py_None) fast = 0;
  if (fast && values[1] && !plain_size(values[1], &offset)) fast = 0;
  if (fast && values[2] && values[2] != Py_None && !plain_size(values[2], &length)) fast = 0;
  if (fast) {
    /* Exported until the call is done: the buffer can neither move nor
       shrink while the library writes into it. */
    if (PyObject_GetBuffer(values[3], &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
      PyErr_Clear();
      fast = 0;
    } else if (!accepts(kind, &view) || !PyBuffer_IsContiguous(&view, 'C')) {
      PyBuffer_Release(&view);
      fast = 0;
    }
  }
  if (fast) {
    room = (size_t)view.len / element_sizes[kind];
    if (!values[2] || values[2] == Py_None) length = room;
    if (length <= room && (key = name_bytes(values[0]))) {
      name = PyBytes_AsString(key);
      got = name ? read_into(self, kind, name, room ? &view : NULL, length, offset, values[0]) : NULL;
      Py_DECREF(key);
      PyBuffer_Release(&view);
      return got;
    }
    PyBuffer_Release(&view);
    if (PyErr_Occurred()) return NULL;
  }
  return PyObject_CallMethodObjArgs(self, read_attribute, accepted[kind].kind, values[0],
                                    values[1] ? values[1] : zero, values[2] ? values[2] : Py_None,
                                    values[3] ? values[3] : Py_None, NULL);
}

#define ARRAY_GETTER(method, kind)                                                                  \
  static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return read_array(self, kind, #method, args, nargs, kwnames);                                   \
  }

ARRAY_GETTER(get_float_array, FLOAT_ARRAY)
ARRAY_GETTER(get_int_array, INT_ARRAY)
ARRAY_GETTER(get_byte_array, BYTE_ARRAY)

static int size_argument(PyObject* value, size_t* out) {
  *out = PyLong_AsSize_t(value);
  return *out == (size_t)-1 && PyErr_Occurred() ? -1 : 0;
}

/* The read into a buffer the package has checked, where the methods above
   leave it to the package: (connection, name's bytes, buffer, count,
   offset, name), count None for as many as buffer holds, buffer None for
   no room. The number of elements stored. */
static PyObject* read_checked(int kind, PyObject* const* args, Py_ssize_t nargs) {
  const size_t size = element_sizes[kind];
  const char* name;
  size_t count = 0, offset;
  Py_buffer view;
  PyObject* got;
  if (nargs != 6) {
    PyErr_Format(PyExc_TypeError, "expected 6 arguments, got %zd", nargs);
    return NULL;
  }
  if (unbound() < 0 || !is_handle(args[0]) || !(name = PyBytes_AsString(args[1]))) return NULL;
  if (size_argument(args[4], &offset) < 0) return NULL;
  if (args[3] != Py_None && size_argument(args[3], &count) < 0) return NULL;
  if (args[2] == Py_None) {
    if (count != 0) {
      PyErr_SetString(PyExc_ValueError, "out: no buffer to hold the elements asked for");
      return NULL;
    }
    return read_into(args[0], kind, name, NULL, 0, offset, args[5]);
  }
  if (PyObject_GetBuffer(args[2], &view, PyBUF_WRITABLE) < 0) return NULL;
  if (args[3] == Py_None) {
    count = (size_t)view.len / size;
  } else if (count > (size_t)view.len / size) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, "out: the buffer holds fewer elements than asked for");
    return NULL;
  }
  got = read_into(args[0], kind, name, &view, count, offset, args[5]);
  PyBuffer_Release(&view);
  return got;
}

#define CHECKED_READ(function, kind)                                                \
  static PyObject* function(PyObject* self, PyObject* const* args, Py_ssize_t nargs) { \
    (void)self;                                                                     \
    return read_checked(kind, args, nargs);                                         \
  }

CHECKED_READ(read_float_array, FLOAT_ARRAY)
CHECKED_READ(read_int_array, INT_ARRAY)
CHECKED_READ(read_byte_array, BYTE_ARRAY)

/* A method, as the method table takes it (see bind for the cast). */
#define METHOD(function) ((PyCFunction)(void (*)(void))(function))

#define FLOAT_ARRAY_DOC                                                        \
  "Elements of the float array dataref `name` from `offset` on: all of\n"       \
  "them, or at most `length`.\n\n"                                              \
  "Without `out`, a list. With `out` (an ``array.array('f')``, a NumPy\n"       \
  "``float32`` array or any writable buffer of C floats), the elements\n"       \
  "go straight into its memory and the number stored is returned;\n"           \
  "`length` defaults to the buffer's size."
#define INT_ARRAY_DOC                                                          \
  "As `get_float_array`, for an int array dataref (``array('i')``,\n"          \
  "NumPy ``int32``)."
#define BYTE_ARRAY_DOC                                                         \
  "As `get_float_array`, for a byte array dataref; without `out` the\n"        \
  "bytes (``bytearray`` and ``array('B')`` serve as `out`)."

/* The docstrings are the package's own (_connection._Handle), which a
   test holds them to. */
static PyMethodDef handle_methods[] = {
    {"get_int", METHOD(get_int), METH_FASTCALL | METH_KEYWORDS,
     "get_int($self, name)\n--\n\nThe int dataref `name`."},
    {"get_float", METHOD(get_float), METH_FASTCALL | METH_KEYWORDS,
     "get_float($self, name)\n--\n\nThe float dataref `name`."},
    {"get_double", METHOD(get_double), METH_FASTCALL | METH_KEYWORDS,
     "get_double($self, name)\n--\n\nThe double dataref `name`."},
    {"get_float_array", METHOD(get_float_array), METH_FASTCALL | METH_KEYWORDS,
     "get_float_array($self, name, offset=0, length=None, *, out=None)\n--\n\n" FLOAT_ARRAY_DOC},
    {"get_int_array", METHOD(get_int_array), METH_FASTCALL | METH_KEYWORDS,
     "get_int_array($self, name, offset=0, length=None, *, out=None)\n--\n\n" INT_ARRAY_DOC},
    {"get_byte_array", METHOD(get_byte_array), METH_FASTCALL | METH_KEYWORDS,
     "get_byte_array($self, name, offset=0, length=None, *, out=None)\n--\n\n" BYTE_ARRAY_DOC},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef handle_attributes[] = {
    {"_id", handle_get_id, handle_set_id, "The flat interface's handle of the connection; -1 once closed.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};
static PyType_Slot handle_slots[] = {
    {Py_tp_doc, (void*)"A connection's handle and its hot calls; Connection derives from it."},
    {Py_tp_new, SLOT(handle_new)},
    {Py_tp_dealloc, SLOT(handle_dealloc)},
    {Py_tp_methods, handle_methods},
    {Py_tp_getset, handle_attributes},
    {0, NULL},
};

static PyType_Spec handle_spec = {"tarvo._speedups.Handle", sizeof(Handle), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, handle_slots};

static PyMethodDef methods[] = {
    {"bind", METHOD(bind), METH_FASTCALL, NULL},
    {"read_float_array", METHOD(read_float_array), METH_FASTCALL, NULL},
    {"read_int_array", METHOD(read_int_array), METH_FASTCALL, NULL},
    {"read_byte_array", METHOD(read_byte_array), METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_speedups", "The package's hot calls and its lock, compiled (see _calls.py).", -1,
    methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__speedups(void) {
  static const char* const parameters[] = {"name", "offset", "length", "out"};
  PyObject* made = PyModule_Create(&module);
  PyObject* type;
  size_t k;
  if (!made) return NULL;
  for (k = 0; k < sizeof parameters / sizeof parameters[0]; ++k) {
    if (!(parameter_names[k] = PyUnicode_InternFromString(parameters[k]))) goto failed;
  }
  error_attribute = PyUnicode_InternFromString("_error");
  read_attribute = PyUnicode_InternFromString("_read");
  zero = PyLong_FromLong(0);
  handle_type = (PyTypeObject*)PyType_FromSpec(&handle_spec);
  if (!error_attribute || !read_attribute || !zero || !handle_type ||
      PyModule_AddObjectRef(made, "Handle", (PyObject*)handle_type) < 0) {
    goto failed;
  }
  type = PyType_FromSpec(&lock_spec);
  if (type && PyModule_AddObjectRef(made, "Lock", type) == 0) {
    package_lock = (Lock*)PyObject_CallNoArgs(type);
    if (package_lock && PyModule_AddObjectRef(made, "LOCK", (PyObject*)package_lock) == 0) {
      Py_DECREF(type);
      return made;
    }
  }
  Py_XDECREF(type);
failed:
  Py_DECREF(made);
  return NULL;
}
