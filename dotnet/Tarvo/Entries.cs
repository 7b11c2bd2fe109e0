using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tarvo
{
    /// <summary>One dataref of a batch, as its Add method returned it.</summary>
    public abstract class Entry
    {
        internal Entry(Batch batch, string name, Kind kind, bool isArray, int length, int offset)
        {
            Batch = batch;
            Name = name;
            Kind = kind;
            IsArray = isArray;
            Length = length;
            Offset = offset;
        }

        /// <summary>The batch the entry belongs to.</summary>
        public Batch Batch { get; }

        /// <summary>Position in the batch, 0 for the first entry.</summary>
        public int Index { get; internal set; }

        /// <summary>The dataref's name.</summary>
        public string Name { get; }

        /// <summary>Elements (bytes for byte arrays); 1 for a scalar.</summary>
        public int Length { get; }

        /// <summary>The first element of the dataref the entry holds.</summary>
        public int Offset { get; }

        internal Kind Kind { get; }
        internal bool IsArray { get; }

        /// <summary>The entry's type, position and name.</summary>
        public override string ToString() => GetType().Name + " #" + Index + " " + Name;

        // The context is built only for a failure: this runs on every access.
        internal long Check(long result) => result < 0 ? Batch.Check(result, Name + " (entry " + Index + ")") : result;

        // The value, boxed, to carry it to a new batch; under the lock.
        internal abstract object Save();
        internal abstract void Restore(object value);

        // Copies between the entry's elements from offset on and memory of
        // the caller's; the number copied.
        internal unsafe int CopyOut(void* dest, int room, int offset)
        {
            Connection.NotNegative(offset, nameof(offset));
            // Room 0 would mean "to the end of the entry".
            if (room == 0 || offset >= Length)
                return 0;
            using (Native.Enter())
                return (int)Check(Native.MultiGetArray(Kind, dest, room, offset, Batch.Handle, Index));
        }

        internal unsafe int CopyIn(void* values, int count, int offset)
        {
            Connection.NotNegative(offset, nameof(offset));
            if (count == 0 || offset >= Length)
                return 0;
            using (Native.Enter())
                return (int)Check(Native.MultiSetArray(Kind, Batch.Handle, Index, values, count, offset));
        }
    }

    /// <summary>An entry whose value is of type T.</summary>
    public abstract class Entry<T> : Entry
    {
        internal Entry(Batch batch, string name, Kind kind, bool isArray, int length, int offset)
            : base(batch, name, kind, isArray, length, offset)
        {
        }

        /// <summary>
        /// The entry's value in the batch, read or written without traffic: a
        /// getter's <see cref="Batch.Execute"/> fills it, a setter's sends it.
        /// </summary>
        public T Value
        {
            get
            {
                using (Native.Enter())
                    return Read();
            }
            set
            {
                using (Native.Enter())
                    Write(value);
            }
        }

        // Both under the lock.
        internal abstract T Read();
        internal abstract void Write(T value);

        internal override object Save() => Read()!;
        internal override void Restore(object value) => Write((T)value);
    }

    /// <summary>An entry of one int, float or double.</summary>
    public abstract unsafe class ScalarEntry<T> : Entry<T> where T : unmanaged
    {
        internal ScalarEntry(Batch batch, string name, Kind kind)
            : base(batch, name, kind, false, 1, 0)
        {
        }

        internal override T Read()
        {
            T value;
            Check(Native.MultiGetScalar(Kind, &value, Batch.Handle, Index));
            return value;
        }

        internal override void Write(T value) => Check(Native.MultiSetScalar(Kind, Batch.Handle, Index, &value));
    }

    /// <summary>An int entry.</summary>
    public sealed class IntEntry : ScalarEntry<int>
    {
        internal IntEntry(Batch batch, string name) : base(batch, name, Kind.Int) { }
    }

    /// <summary>A float entry.</summary>
    public sealed class FloatEntry : ScalarEntry<float>
    {
        internal FloatEntry(Batch batch, string name) : base(batch, name, Kind.Float) { }
    }

    /// <summary>A double entry.</summary>
    public sealed class DoubleEntry : ScalarEntry<double>
    {
        internal DoubleEntry(Batch batch, string name) : base(batch, name, Kind.Double) { }
    }

    /// <summary>
    /// An array entry: <see cref="Entry{T}.Value"/> is a new array of all its
    /// elements, and setting it writes the given elements from the first on.
    /// CopyTo and CopyFrom use the caller's memory instead.
    /// </summary>
    public abstract unsafe class ArrayEntry<T> : Entry<T[]> where T : unmanaged
    {
        internal ArrayEntry(Batch batch, string name, Kind kind, int length, int offset)
            : base(batch, name, kind, true, length, offset)
        {
        }

        internal override T[] Read()
        {
            var values = new T[Length];
            using (var pin = new Pin(values))
                CopyOut(pin.Address, Length, 0);
            return values;
        }

        internal override void Write(T[] values)
        {
            if (Connection.NotNull(values, nameof(values)).Length > Length)
                throw new ArgumentException(values.Length + " values for an entry of " + Length, nameof(values));
            using (var pin = new Pin(values))
                CopyIn(pin.Address, values.Length, 0);
        }

        /// <summary>Copies the elements from offset on into destination, as many as it holds: the number copied.</summary>
        public int CopyTo(T[] destination, int offset = 0)
        {
            using (var pin = new Pin(Connection.NotNull(destination, nameof(destination))))
                return CopyOut(pin.Address, destination.Length, offset);
        }

        /// <summary>Copies values into the elements from offset on, clipped to the entry: the number stored.</summary>
        public int CopyFrom(T[] values, int offset = 0)
        {
            using (var pin = new Pin(Connection.NotNull(values, nameof(values))))
                return CopyIn(pin.Address, values.Length, offset);
        }
#if NET8_0_OR_GREATER
        /// <summary>Copies the elements from offset on into destination, as many as it holds: the number copied.</summary>
        public int CopyTo(Span<T> destination, int offset = 0)
        {
            fixed (T* p = destination)
                return CopyOut(p, destination.Length, offset);
        }

        /// <summary>Copies values into the elements from offset on, clipped to the entry: the number stored.</summary>
        public int CopyFrom(ReadOnlySpan<T> values, int offset = 0)
        {
            fixed (T* p = values)
                return CopyIn(p, values.Length, offset);
        }
#endif
    }

    /// <summary>A float array entry.</summary>
    public sealed class FloatArrayEntry : ArrayEntry<float>
    {
        internal FloatArrayEntry(Batch batch, string name, int length, int offset)
            : base(batch, name, Kind.Float, length, offset)
        {
        }
    }

    /// <summary>An int array entry.</summary>
    public sealed class IntArrayEntry : ArrayEntry<int>
    {
        internal IntArrayEntry(Batch batch, string name, int length, int offset)
            : base(batch, name, Kind.Int, length, offset)
        {
        }
    }

    /// <summary>A byte array entry.</summary>
    public sealed class ByteArrayEntry : ArrayEntry<byte>
    {
        internal ByteArrayEntry(Batch batch, string name, int length, int offset)
            : base(batch, name, Kind.Byte, length, offset)
        {
        }
    }

    /// <summary>
    /// A byte array entry read as UTF-8 text up to its first zero byte;
    /// setting it writes the text zero-padded to the entry's length.
    /// </summary>
    public sealed unsafe class StringEntry : Entry<string>
    {
        internal StringEntry(Batch batch, string name, int length, int offset)
            : base(batch, name, Kind.Byte, true, length, offset)
        {
        }

        internal override string Read()
        {
            var bytes = new byte[Length];
            fixed (byte* p = bytes)
                return Native.TextOf(bytes, CopyOut(p, Length, 0));
        }

        internal override void Write(string value)
        {
            byte[] text = Encoding.UTF8.GetBytes(Connection.NotNull(value, nameof(value)));
            if (text.Length > Length)
                throw new ArgumentException("the text takes " + text.Length + " bytes, the entry " + Length, nameof(value));
            var bytes = new byte[Length];
            Buffer.BlockCopy(text, 0, bytes, 0, text.Length);
            fixed (byte* p = bytes)
                CopyIn(p, Length, 0);
        }
    }
}
