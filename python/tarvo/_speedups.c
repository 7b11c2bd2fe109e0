/* The package's hot calls, compiled: the single getters and the reads into
 * a caller's buffer; and the package's process-wide lock, which they take
 * themselves. ctypes spends more on a call's way in and out than the flat
 * call itself costs, and after a round trip that way runs cold; so does a
 * lock taken through Python calls.
 *
 * The module never links against libtarvo-0: _calls.py hands it the
 * addresses of the functions in the library the package loaded, so that
 * the package's rules for finding it stay the only ones. It does no checks
 * of its own beyond what memory safety needs: the package checks every
 * argument first. Each call lets other Python threads run while it waits
 * for the simulator. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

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

static PyObject* bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  void* found[3 + ARRAYS];
  Py_ssize_t k;
  if (nargs != 2 + 3 + ARRAYS || !PyDict_Check(args[0]) || !PyCallable_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "bind takes the checked names' dict and the check of a new name, then "
                                     "the addresses of get_int, get_float, get_double and get_float_array, "
                                     "get_int_array, get_byte_array");
    return NULL;
  }
  for (k = 0; k < 3 + ARRAYS; ++k) {
    if (address(args[2 + k], &found[k]) < 0) return NULL;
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

/* The attributes of a connection (Connection in _connection.py) the calls
   use: its handle, read under the lock, and the method that makes the
   exception for the failure just reported, called under it. */
static PyObject* id_attribute;
static PyObject* error_attribute;

/* The name's bytes from the call's arguments (the connection first, then
   the name's bytes, the name to report last), as the package passes
   them to the reads. */
static int arguments(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t expected, const char** name) {
  if (nargs != expected) {
    PyErr_Format(PyExc_TypeError, "expected %zd arguments, got %zd", expected, nargs);
    return -1;
  }
  if (unbound() < 0) return -1;
  /* The caller's reference keeps the bytes alive through the call. */
  *name = PyBytes_AsString(args[1]);
  return *name ? 0 : -1;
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

/* Takes the lock and reads the connection's handle under it; -1 with the
   exception and the lock not held. */
static int enter(PyObject* connection, int* handle) {
  PyObject* id;
  long value;
  if (lock_take(package_lock) < 0) return -1;
  id = PyObject_GetAttr(connection, id_attribute);
  if (id) {
    value = PyLong_AsLong(id);
    Py_DECREF(id);
    if (value >= INT_MIN && value <= INT_MAX && !(value == -1 && PyErr_Occurred())) {
      *handle = (int)value;
      return 0;
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "connection handle beyond an int");
  }
  lock_give(package_lock);
  return -1;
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

/* get_int, get_float, get_double (connection, name): the value. One body
   for the three types. */
#define SCALAR_GETTER(method, type, call, convert)                                  \
  static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) { \
    int handle, result, failed;                                                     \
    type value = 0;                                                                 \
    const char* name;                                                               \
    PyObject* key;                                                                  \
    (void)self;                                                                     \
    if (nargs != 2) {                                                               \
      PyErr_Format(PyExc_TypeError, "expected 2 arguments, got %zd", nargs);        \
      return NULL;                                                                  \
    }                                                                               \
    if (unbound() < 0 || !(key = name_bytes(args[1]))) return NULL;                 \
    name = PyBytes_AsString(key);                                                   \
    if (!name || enter(args[0], &handle) < 0) {                                     \
      Py_DECREF(key);                                                               \
      return NULL;                                                                  \
    }                                                                               \
    Py_BEGIN_ALLOW_THREADS                                                          \
    result = call(&value, handle, name);                                            \
    Py_END_ALLOW_THREADS                                                            \
    failed = leave(args[0], args[1], result < 0);                                   \
    Py_DECREF(key);                                                                 \
    return failed < 0 ? NULL : convert(value);                                      \
  }

SCALAR_GETTER(get_int, int, get_int_call, PyLong_FromLong)
SCALAR_GETTER(get_float, float, get_float_call, PyFloat_FromDouble)
SCALAR_GETTER(get_double, double, get_double_call, PyFloat_FromDouble)

static int size_argument(PyObject* value, size_t* out) {
  *out = PyLong_AsSize_t(value);
  return *out == (size_t)-1 && PyErr_Occurred() ? -1 : 0;
}

/* The read of an array dataref's elements into a buffer:
   (connection, name's bytes, buffer, count, offset, name), count None for
   as many as buffer holds, buffer None for no room. The number of elements
   stored. */
static PyObject* get_into(int kind, PyObject* const* args, Py_ssize_t nargs) {
  const size_t size = element_sizes[kind];
  int handle;
  const char* name;
  size_t count = 0, offset;
  int64_t result;
  Py_buffer view;
  int held = 0, failed;
  if (arguments(args, nargs, 6, &name) < 0) return NULL;
  if (size_argument(args[4], &offset) < 0) return NULL;
  if (args[3] != Py_None && size_argument(args[3], &count) < 0) return NULL;
  view.buf = NULL;
  view.len = 0;
  if (args[2] != Py_None) {
    /* Exported until the call is done: the buffer can neither move nor
       shrink while the library writes into it. */
    if (PyObject_GetBuffer(args[2], &view, PyBUF_WRITABLE) < 0) return NULL;
    held = 1;
  }
  if (args[3] == Py_None) {
    count = (size_t)view.len / size;
  } else if (count > (size_t)view.len / size) {
    if (held) PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, "out: the buffer holds fewer elements than asked for");
    return NULL;
  }
  if (enter(args[0], &handle) < 0) {
    if (held) PyBuffer_Release(&view);
    return NULL;
  }
  Py_BEGIN_ALLOW_THREADS
  result = get_array_calls[kind](view.buf, count, offset, handle, name);
  Py_END_ALLOW_THREADS
  failed = leave(args[0], args[5], result < 0);
  if (held) PyBuffer_Release(&view);
  return failed < 0 ? NULL : PyLong_FromLongLong((long long)result);
}

static PyObject* get_float_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  return get_into(FLOAT_ARRAY, args, nargs);
}

static PyObject* get_int_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  return get_into(INT_ARRAY, args, nargs);
}

static PyObject* get_byte_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  return get_into(BYTE_ARRAY, args, nargs);
}

static PyMethodDef methods[] = {
    {"bind", (PyCFunction)(void (*)(void))bind, METH_FASTCALL, NULL},
    {"get_int", (PyCFunction)(void (*)(void))get_int, METH_FASTCALL, NULL},
    {"get_float", (PyCFunction)(void (*)(void))get_float, METH_FASTCALL, NULL},
    {"get_double", (PyCFunction)(void (*)(void))get_double, METH_FASTCALL, NULL},
    {"get_float_array", (PyCFunction)(void (*)(void))get_float_array, METH_FASTCALL, NULL},
    {"get_int_array", (PyCFunction)(void (*)(void))get_int_array, METH_FASTCALL, NULL},
    {"get_byte_array", (PyCFunction)(void (*)(void))get_byte_array, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_speedups", "The package's hot calls and its lock, compiled (see _calls.py).", -1,
    methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__speedups(void) {
  PyObject* made = PyModule_Create(&module);
  PyObject* type;
  if (!made) return NULL;
  id_attribute = PyUnicode_InternFromString("_id");
  error_attribute = PyUnicode_InternFromString("_error");
  type = PyType_FromSpec(&lock_spec);
  if (id_attribute && error_attribute && type && PyModule_AddObjectRef(made, "Lock", type) == 0) {
    package_lock = (Lock*)PyObject_CallNoArgs(type);
    if (package_lock && PyModule_AddObjectRef(made, "LOCK", (PyObject*)package_lock) == 0) {
      Py_DECREF(type);
      return made;
    }
  }
  Py_XDECREF(type);
  Py_DECREF(made);
  return NULL;
}
