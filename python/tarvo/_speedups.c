/* The package's hot calls, compiled: the single getters and the reads into
 * a caller's buffer. ctypes spends more on a call's way in and out than the
 * flat call itself costs, and after a round trip that way runs cold.
 *
 * The module never links against libtarvo-0: _calls.py hands it the
 * addresses of the functions in the library the package loaded, so that
 * the package's rules for finding it stay the only ones. It does no checks
 * of its own beyond what memory safety needs; the package checks every
 * argument first and calls in here with its lock held. Each call lets other
 * Python threads run while it waits for the simulator. */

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

static PyObject* bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  void* found[3 + ARRAYS];
  Py_ssize_t k;
  if (nargs != 3 + ARRAYS) {
    PyErr_SetString(PyExc_TypeError, "bind takes the addresses of get_int, get_float, get_double and "
                                     "get_float_array, get_int_array, get_byte_array");
    return NULL;
  }
  for (k = 0; k < nargs; ++k) {
    if (address(args[k], &found[k]) < 0) return NULL;
  }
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

/* A connection handle and a name's bytes, as the package passes them. */
static int handle_and_name(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t expected, int* handle,
                           const char** name) {
  long id;
  if (nargs != expected) {
    PyErr_Format(PyExc_TypeError, "expected %zd arguments, got %zd", expected, nargs);
    return -1;
  }
  if (unbound() < 0) return -1;
  id = PyLong_AsLong(args[0]);
  if (id == -1 && PyErr_Occurred()) return -1;
  if (id < INT_MIN || id > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "connection handle beyond an int");
    return -1;
  }
  *handle = (int)id;
  /* The caller's reference keeps the bytes alive through the call. */
  *name = PyBytes_AsString(args[1]);
  return *name ? 0 : -1;
}

/* get_int, get_float, get_double (handle, name): the value, or None when
   the call failed and left its error to be read. One body for the three
   types. */
#define SCALAR_GETTER(method, type, call, convert)                                  \
  static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) { \
    int handle, result;                                                             \
    type value = 0;                                                                 \
    const char* name;                                                               \
    (void)self;                                                                     \
    if (handle_and_name(args, nargs, 2, &handle, &name) < 0) return NULL;           \
    Py_BEGIN_ALLOW_THREADS                                                          \
    result = call(&value, handle, name);                                            \
    Py_END_ALLOW_THREADS                                                            \
    if (result < 0) Py_RETURN_NONE;                                                 \
    return convert(value);                                                          \
  }

SCALAR_GETTER(get_int, int, get_int_call, PyLong_FromLong)
SCALAR_GETTER(get_float, float, get_float_call, PyFloat_FromDouble)
SCALAR_GETTER(get_double, double, get_double_call, PyFloat_FromDouble)

static int size_argument(PyObject* value, size_t* out) {
  *out = PyLong_AsSize_t(value);
  return *out == (size_t)-1 && PyErr_Occurred() ? -1 : 0;
}

/* The read of an array dataref's elements into a buffer:
   (handle, name, buffer, count, offset), count None for as many as buffer
   holds, buffer None for no room. The library's result, negative on
   failure. */
static PyObject* get_into(int kind, PyObject* const* args, Py_ssize_t nargs) {
  const size_t size = element_sizes[kind];
  int handle;
  const char* name;
  size_t count = 0, offset;
  int64_t result;
  Py_buffer view;
  int held = 0;
  if (handle_and_name(args, nargs, 5, &handle, &name) < 0) return NULL;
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
  Py_BEGIN_ALLOW_THREADS
  result = get_array_calls[kind](view.buf, count, offset, handle, name);
  Py_END_ALLOW_THREADS
  if (held) PyBuffer_Release(&view);
  return PyLong_FromLongLong((long long)result);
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
    PyModuleDef_HEAD_INIT, "_speedups", "The package's hot calls, compiled (see _calls.py).", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__speedups(void) { return PyModule_Create(&module); }
