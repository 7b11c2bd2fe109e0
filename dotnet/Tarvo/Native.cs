using System;
using System.Collections.Concurrent;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

#if NET8_0_OR_GREATER
// Every signature below is blittable: the runtime passes the arguments as
// they are, with no marshalling stub of its own.
[assembly: System.Runtime.CompilerServices.DisableRuntimeMarshalling]
#endif

namespace Tarvo
{
    // The flat interface, one declaration per function as tarvo.h has it,
    // with pointers only: strings go as zero-terminated UTF-8 that we encode
    // (see Utf8), so that no runtime's idea of "ANSI" comes into play;
    // size_t is UIntPtr and tarvo_count_t long.
    internal static unsafe class Native
    {
        // Not "tarvo-0": on Windows the runtimes add ".dll" but no "lib", and
        // the DLL is libtarvo-0.dll. On .NET 8 and later Loader maps the name
        // to the file of the platform (libtarvo-0.so.0 on Linux).
        internal const string Library = "libtarvo-0";

        [DllImport(Library)] internal static extern int tarvo_connect_tcp_port_timeout(byte* address, ushort port, int milliseconds);
        [DllImport(Library)] internal static extern int tarvo_connect_local_timeout(byte* channelName, int milliseconds);
        [DllImport(Library)] internal static extern int tarvo_get_last_connect_error(int* subCode);
        [DllImport(Library)] internal static extern byte* tarvo_get_last_connect_error_string();
        [DllImport(Library)] internal static extern int tarvo_get_last_error(int connectionID, int* subCode);
        [DllImport(Library)] internal static extern byte* tarvo_get_last_error_string(int connectionID);
        [DllImport(Library)] internal static extern int tarvo_get_last_error_position(int connectionID);
        [DllImport(Library)] internal static extern int tarvo_get_last_error_result(int connectionID);
        [DllImport(Library)] internal static extern void tarvo_clear_last_error(int connectionID);
        [DllImport(Library)] internal static extern int tarvo_set_timeout(int connectionID, int milliseconds);
        [DllImport(Library)] internal static extern int tarvo_destroy(int connectionID);

        [DllImport(Library)] internal static extern int tarvo_get_versions(int connectionID, int* first, int* second, int* third);
        [DllImport(Library)] internal static extern int tarvo_reload_plugins(int connectionID);
        [DllImport(Library)] internal static extern int tarvo_save_situation(int connectionID, byte* path);
        [DllImport(Library)] internal static extern int tarvo_show_message(int connectionID, byte* message, float duration);
        [DllImport(Library)] internal static extern int tarvo_register_hotkeys(int connectionID, ushort* codes, UIntPtr length);
        [DllImport(Library)] internal static extern int tarvo_query_hotkeys(int connectionID, byte* states, UIntPtr length);
        [DllImport(Library)] internal static extern int tarvo_unregister_hotkeys(int connectionID);

        [DllImport(Library)] internal static extern int tarvo_get_int(int* value, int connectionID, byte* name);
        [DllImport(Library)] internal static extern int tarvo_get_float(float* value, int connectionID, byte* name);
        [DllImport(Library)] internal static extern int tarvo_get_double(double* value, int connectionID, byte* name);
        [DllImport(Library)] internal static extern long tarvo_get_float_array(void* dest, UIntPtr length, UIntPtr offset, int connectionID, byte* name);
        [DllImport(Library)] internal static extern long tarvo_get_int_array(void* dest, UIntPtr length, UIntPtr offset, int connectionID, byte* name);
        [DllImport(Library)] internal static extern long tarvo_get_byte_array(void* dest, UIntPtr length, UIntPtr offset, int connectionID, byte* name);
        [DllImport(Library)] internal static extern void* tarvo_get_float_array_new(UIntPtr* length, UIntPtr offset, int connectionID, byte* name);
        [DllImport(Library)] internal static extern void* tarvo_get_int_array_new(UIntPtr* length, UIntPtr offset, int connectionID, byte* name);
        [DllImport(Library)] internal static extern void* tarvo_get_byte_array_new(UIntPtr* length, UIntPtr offset, int connectionID, byte* name);
        [DllImport(Library)] internal static extern void tarvo_free(void* array);

        [DllImport(Library)] internal static extern int tarvo_set_int(int connectionID, byte* name, int value);
        [DllImport(Library)] internal static extern int tarvo_set_float(int connectionID, byte* name, float value);
        [DllImport(Library)] internal static extern int tarvo_set_double(int connectionID, byte* name, double value);
        [DllImport(Library)] internal static extern int tarvo_set_float_array(int connectionID, byte* name, void* values, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern int tarvo_set_int_array(int connectionID, byte* name, void* values, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern int tarvo_set_byte_array(int connectionID, byte* name, void* values, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern int tarvo_set_string(int connectionID, byte* name, byte* value, UIntPtr length, UIntPtr offset);

        [DllImport(Library)] internal static extern int tarvo_multi_create_getter(int connectionID);
        [DllImport(Library)] internal static extern int tarvo_multi_create_setter(int connectionID);
        [DllImport(Library)] internal static extern int tarvo_multi_destroy_buffer(int connectionID, int bufferID);
        [DllImport(Library)] internal static extern long tarvo_multi_add_int(int bufferID, byte* name);
        [DllImport(Library)] internal static extern long tarvo_multi_add_float(int bufferID, byte* name);
        [DllImport(Library)] internal static extern long tarvo_multi_add_double(int bufferID, byte* name);
        [DllImport(Library)] internal static extern long tarvo_multi_add_float_array(int bufferID, byte* name, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern long tarvo_multi_add_int_array(int bufferID, byte* name, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern long tarvo_multi_add_byte_array(int bufferID, byte* name, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern int tarvo_multi_register(int bufferID);
        [DllImport(Library)] internal static extern int tarvo_multi_unregister(int bufferID);
        [DllImport(Library)] internal static extern int tarvo_multi_execute(int bufferID);

        [DllImport(Library)] internal static extern int tarvo_multi_set_int(int bufferID, UIntPtr datarefID, int value);
        [DllImport(Library)] internal static extern int tarvo_multi_get_int(int* value, int bufferID, UIntPtr datarefID);
        [DllImport(Library)] internal static extern int tarvo_multi_set_float(int bufferID, UIntPtr datarefID, float value);
        [DllImport(Library)] internal static extern int tarvo_multi_get_float(float* value, int bufferID, UIntPtr datarefID);
        [DllImport(Library)] internal static extern int tarvo_multi_set_double(int bufferID, UIntPtr datarefID, double value);
        [DllImport(Library)] internal static extern int tarvo_multi_get_double(double* value, int bufferID, UIntPtr datarefID);
        [DllImport(Library)] internal static extern long tarvo_multi_set_float_array(int bufferID, UIntPtr datarefID, void* values, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern long tarvo_multi_get_float_array(void* dest, UIntPtr length, UIntPtr offset, int bufferID, UIntPtr datarefID);
        [DllImport(Library)] internal static extern long tarvo_multi_set_int_array(int bufferID, UIntPtr datarefID, void* values, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern long tarvo_multi_get_int_array(void* dest, UIntPtr length, UIntPtr offset, int bufferID, UIntPtr datarefID);
        [DllImport(Library)] internal static extern long tarvo_multi_set_byte_array(int bufferID, UIntPtr datarefID, void* values, UIntPtr length, UIntPtr offset);
        [DllImport(Library)] internal static extern long tarvo_multi_get_byte_array(void* dest, UIntPtr length, UIntPtr offset, int bufferID, UIntPtr datarefID);

        // ---- the one lock ------------------------------------------------
        // The flat interface's tables are process-wide and unguarded: every
        // call into it, with the reading of the last error it leaves, runs
        // under Gate. Handles are released without waiting for it (see
        // Release), so that neither Dispose nor the finalizer thread ever
        // waits behind a request in flight.

        internal static readonly object Gate = new object();

        // Handles closed while another thread held Gate, destroyed by
        // whoever holds it next as it leaves.
        private static readonly ConcurrentQueue<FlatHandle> Pending = new ConcurrentQueue<FlatHandle>();

        // How many wait there, counted beside the queue: every turn ends by
        // looking, and one word costs less than the queue's emptiness, which
        // reads several lines of memory (its head and tail are kept apart)
        // that a call back from waiting for the simulator finds cold.
        // Counted after each enqueue and dequeue, so it equals the queue's
        // length whenever no Release is midway; the queue itself decides
        // how long Drain goes on.
        private static int pending;

        internal static int PendingCount => Volatile.Read(ref pending);

        internal static Turn Enter()
        {
            Monitor.Enter(Gate);
            return default;
        }

        internal readonly struct Turn : IDisposable
        {
            public void Dispose()
            {
                Monitor.Exit(Gate);
                // Not inside an outer turn of this thread, which may still
                // use what waits there.
                if (Volatile.Read(ref pending) != 0 && !Monitor.IsEntered(Gate))
                    Drain();
            }
        }

        // From SafeHandle.ReleaseHandle, on any thread: destroys now when
        // Gate is free, else leaves the handle to its holder. Never waits.
        internal static void Release(FlatHandle handle)
        {
            if (Monitor.TryEnter(Gate))
            {
                using (new Turn())
                    handle.Destroy();
                return;
            }
            Pending.Enqueue(handle);
            Interlocked.Increment(ref pending);
            // The holder may have left between our TryEnter and the count.
            Drain();
        }

        private static void Drain()
        {
            while (!Pending.IsEmpty && Monitor.TryEnter(Gate))
            {
                try
                {
                    while (Pending.TryDequeue(out FlatHandle? handle))
                    {
                        Interlocked.Decrement(ref pending);
                        handle.Destroy();
                    }
                }
                finally
                {
                    Monitor.Exit(Gate);
                }
            }
        }

        // ---- helpers -------------------------------------------------------

        internal static UIntPtr Size(int n) => (UIntPtr)(uint)n;

        // The array functions of one element type.
        internal static long GetArray(Kind kind, void* dest, int length, int offset, int connectionID, byte* name)
        {
            switch (kind)
            {
                case Kind.Float: return tarvo_get_float_array(dest, Size(length), Size(offset), connectionID, name);
                case Kind.Int: return tarvo_get_int_array(dest, Size(length), Size(offset), connectionID, name);
                default: return tarvo_get_byte_array(dest, Size(length), Size(offset), connectionID, name);
            }
        }

        internal static void* GetArrayNew(Kind kind, UIntPtr* length, int offset, int connectionID, byte* name)
        {
            switch (kind)
            {
                case Kind.Float: return tarvo_get_float_array_new(length, Size(offset), connectionID, name);
                case Kind.Int: return tarvo_get_int_array_new(length, Size(offset), connectionID, name);
                default: return tarvo_get_byte_array_new(length, Size(offset), connectionID, name);
            }
        }

        internal static int SetArray(Kind kind, int connectionID, byte* name, void* values, int length, int offset)
        {
            switch (kind)
            {
                case Kind.Float: return tarvo_set_float_array(connectionID, name, values, Size(length), Size(offset));
                case Kind.Int: return tarvo_set_int_array(connectionID, name, values, Size(length), Size(offset));
                default: return tarvo_set_byte_array(connectionID, name, values, Size(length), Size(offset));
            }
        }

        // A batch's scalar of the kind, through a pointer to a value of its type.
        internal static int MultiGetScalar(Kind kind, void* value, int bufferID, int index)
        {
            switch (kind)
            {
                case Kind.Int: return tarvo_multi_get_int((int*)value, bufferID, Size(index));
                case Kind.Float: return tarvo_multi_get_float((float*)value, bufferID, Size(index));
                default: return tarvo_multi_get_double((double*)value, bufferID, Size(index));
            }
        }

        internal static int MultiSetScalar(Kind kind, int bufferID, int index, void* value)
        {
            switch (kind)
            {
                case Kind.Int: return tarvo_multi_set_int(bufferID, Size(index), *(int*)value);
                case Kind.Float: return tarvo_multi_set_float(bufferID, Size(index), *(float*)value);
                default: return tarvo_multi_set_double(bufferID, Size(index), *(double*)value);
            }
        }

        internal static long MultiGetArray(Kind kind, void* dest, int length, int offset, int bufferID, int index)
        {
            switch (kind)
            {
                case Kind.Float: return tarvo_multi_get_float_array(dest, Size(length), Size(offset), bufferID, Size(index));
                case Kind.Int: return tarvo_multi_get_int_array(dest, Size(length), Size(offset), bufferID, Size(index));
                default: return tarvo_multi_get_byte_array(dest, Size(length), Size(offset), bufferID, Size(index));
            }
        }

        internal static long MultiSetArray(Kind kind, int bufferID, int index, void* values, int length, int offset)
        {
            switch (kind)
            {
                case Kind.Float: return tarvo_multi_set_float_array(bufferID, Size(index), values, Size(length), Size(offset));
                case Kind.Int: return tarvo_multi_set_int_array(bufferID, Size(index), values, Size(length), Size(offset));
                default: return tarvo_multi_set_byte_array(bufferID, Size(index), values, Size(length), Size(offset));
            }
        }

        // A scalar entry for length 0, else an array entry.
        internal static long MultiAdd(Kind kind, int bufferID, byte* name, int length, int offset)
        {
            if (length == 0)
            {
                switch (kind)
                {
                    case Kind.Int: return tarvo_multi_add_int(bufferID, name);
                    case Kind.Float: return tarvo_multi_add_float(bufferID, name);
                    default: return tarvo_multi_add_double(bufferID, name);
                }
            }
            switch (kind)
            {
                case Kind.Float: return tarvo_multi_add_float_array(bufferID, name, Size(length), Size(offset));
                case Kind.Int: return tarvo_multi_add_int_array(bufferID, name, Size(length), Size(offset));
                default: return tarvo_multi_add_byte_array(bufferID, name, Size(length), Size(offset));
            }
        }

        // Text the library owns, as a string; null for NULL.
        internal static string? FromUtf8(byte* text)
        {
            if (text == null)
                return null;
            int n = 0;
            while (text[n] != 0)
                n++;
            return Encoding.UTF8.GetString(text, n);
        }

        // Up to the first zero byte, as text; undecodable bytes replaced.
        internal static string TextOf(byte[] bytes, int count)
        {
            int end = Array.IndexOf(bytes, (byte)0, 0, count);
            return Encoding.UTF8.GetString(bytes, 0, end < 0 ? count : end);
        }
    }

    // A caller's array held in place for a call: its own memory goes to C,
    // no copy.
    internal unsafe struct Pin : IDisposable
    {
        private GCHandle handle;

        internal Pin(Array array)
        {
            handle = GCHandle.Alloc(array, GCHandleType.Pinned);
        }

        internal void* Address => (void*)handle.AddrOfPinnedObject();

        public void Dispose() => handle.Free();
    }

    // Value types: of scalars (Int, Float, Double), of array elements (Int,
    // Float, Byte).
    internal enum Kind { Int, Float, Double, Byte }

    // A reusable zero-terminated UTF-8 copy of a string: a name is encoded
    // on every call, and a fresh array each time would be most of a call's
    // garbage. Used under Native.Gate only.
    internal sealed class Utf8
    {
        private byte[] bytes = new byte[256];

        internal static readonly Utf8 Name = new Utf8();
        internal static readonly Utf8 Text = new Utf8();

        // The text the buffer holds now: a poll loop passes the same name
        // again and again, often as a fresh but equal string (built or read
        // anew), which then needs no encoding; comparing costs less.
        private string? last;

        internal byte[] Encode(string? text, string parameter)
        {
            // The same string object as last time, inline; all else out of
            // line, so that a call's own code stays a few contiguous lines.
            if (text != null && (object)text == last)
                return bytes;
            return EncodeOther(text, parameter);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private byte[] EncodeOther(string? text, string parameter)
        {
            if (text == null)
                throw new ArgumentNullException(parameter);
            if (string.Equals(text, last, StringComparison.Ordinal))
                return bytes;
            last = null;
            int most = Encoding.UTF8.GetMaxByteCount(text.Length) + 1;
            if (most > bytes.Length)
                bytes = new byte[Math.Max(most, bytes.Length * 2)];
            int n = Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            if (Array.IndexOf(bytes, (byte)0, 0, n) >= 0)
                throw new ArgumentException("the text holds a zero character", parameter);
            bytes[n] = 0;
            Length = n;
            last = text;
            return bytes;
        }

        // Bytes of the last Encode, without the terminator.
        internal int Length { get; private set; }
    }
}
