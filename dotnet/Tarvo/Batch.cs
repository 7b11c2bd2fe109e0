using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Runtime.InteropServices;

namespace Tarvo
{
    /// <summary>
    /// Datarefs read (<see cref="Getter"/>) or written (<see cref="Setter"/>)
    /// in one exchange. Add entries, <see cref="Register"/> once, then
    /// <see cref="Execute"/> again and again; each entry's
    /// <see cref="Entry{T}.Value"/> is read or written in the batch without
    /// traffic. A batch belongs to its connection: disposing the connection
    /// disposes it.
    /// </summary>
    public abstract unsafe class Batch : IDisposable
    {
        private readonly Connection connection;
        private readonly bool reads;
        private readonly List<Entry> entries = new List<Entry>();
        private BatchHandle handle;
        private BatchHandle? previous;

        internal Batch(Connection connection, bool reads)
        {
            this.connection = connection;
            this.reads = reads;
            using (Native.Enter())
            {
                connection.CheckOpen();
                handle = Create(connection.SafeHandle);
                connection.Adopt(this);
            }
        }

        private BatchHandle Create(ConnectionHandle owner)
        {
            int id = reads ? Native.tarvo_multi_create_getter(owner.Id) : Native.tarvo_multi_create_setter(owner.Id);
            if (id < 0)
                throw new TarvoException("create batch: failed");
            return new BatchHandle(id, owner);
        }

        /// <summary>The connection the batch belongs to.</summary>
        public Connection Connection => connection;

        /// <summary>The entries, in the order they were added.</summary>
        public ReadOnlyCollection<Entry> Entries => entries.AsReadOnly();

        /// <summary>Whether the batch is registered with the simulator.</summary>
        public bool IsRegistered { get; private set; }

        // The flat handle; -1 once disposed. Read under the lock.
        internal int Handle => handle.Id;

        internal long Check(long result, string what)
        {
            if (result < 0)
            {
                if (handle.IsClosed)
                    throw new ObjectDisposedException(GetType().Name);
                throw connection.Failure(what);
            }
            return result;
        }

        // ---- entries -------------------------------------------------------

        private T Add<T>(T entry) where T : Entry
        {
            using (Native.Enter())
            {
                entry.Index = AddTo(entry);
                entries.Add(entry);
            }
            return entry;
        }

        private int AddTo(Entry entry)
        {
            fixed (byte* name = Utf8.Name.Encode(entry.Name, "name"))
                return (int)Check(Native.MultiAdd(entry.Kind, Handle, name, entry.IsArray ? entry.Length : 0, entry.Offset),
                                  "add " + entry.Name);
        }

        private static int ArrayLength(int length)
        {
            if (length < 1)
                throw new ArgumentOutOfRangeException(nameof(length), "an array entry holds at least one element");
            return length;
        }

        private static string Named(string name) => Connection.NotNull(name, nameof(name));

        /// <summary>Adds the int dataref name.</summary>
        public IntEntry AddInt(string name) => Add(new IntEntry(this, Named(name)));

        /// <summary>Adds the float dataref name.</summary>
        public FloatEntry AddFloat(string name) => Add(new FloatEntry(this, Named(name)));

        /// <summary>Adds the double dataref name.</summary>
        public DoubleEntry AddDouble(string name) => Add(new DoubleEntry(this, Named(name)));

        /// <summary>Adds length elements of the float array name from element offset on.</summary>
        public FloatArrayEntry AddFloatArray(string name, int length, int offset = 0) =>
            Add(new FloatArrayEntry(this, Named(name), ArrayLength(length), Offset(offset)));

        /// <summary>Adds length elements of the int array name from element offset on.</summary>
        public IntArrayEntry AddIntArray(string name, int length, int offset = 0) =>
            Add(new IntArrayEntry(this, Named(name), ArrayLength(length), Offset(offset)));

        /// <summary>Adds length bytes of the byte array name from byte offset on.</summary>
        public ByteArrayEntry AddByteArray(string name, int length, int offset = 0) =>
            Add(new ByteArrayEntry(this, Named(name), ArrayLength(length), Offset(offset)));

        /// <summary>As <see cref="AddByteArray"/>, with the value as text (see <see cref="StringEntry"/>).</summary>
        public StringEntry AddString(string name, int length, int offset = 0) =>
            Add(new StringEntry(this, Named(name), ArrayLength(length), Offset(offset)));

        private static int Offset(int offset)
        {
            Connection.NotNegative(offset, nameof(offset));
            return offset;
        }

        // ---- exchanges -----------------------------------------------------

        /// <summary>
        /// Registers the batch with the simulator, so that each
        /// <see cref="Execute"/> sends only its registration.
        /// <see cref="Tarvo.Connection.Reconnect"/> registers it again.
        /// </summary>
        public void Register()
        {
            using (Native.Enter())
            {
                Check(Native.tarvo_multi_register(Handle), "register");
                IsRegistered = true;
            }
        }

        /// <summary>Withdraws the registration.</summary>
        public void Unregister()
        {
            using (Native.Enter())
            {
                Check(Native.tarvo_multi_unregister(Handle), "unregister");
                IsRegistered = false;
            }
        }

        /// <summary>Reads (getter) or writes (setter) every value in one exchange.</summary>
        public void Execute()
        {
            using (Native.Enter())
                Check(Native.tarvo_multi_execute(Handle), "execute");
        }

        /// <summary>
        /// Unregisters and frees the batch; again does nothing. Returns at once
        /// also while another thread's call is in flight, which then frees it.
        /// </summary>
        public void Dispose()
        {
            connection.Forget(this);
            Closed();
        }

        internal void Closed()
        {
            handle.Dispose();
            IsRegistered = false;
        }

        // ---- moving to a new connection (Connection.Reconnect, under the lock)

        internal void MoveTo(ConnectionHandle fresh)
        {
            var values = new object[entries.Count];
            for (int i = 0; i < values.Length; i++)
                values[i] = entries[i].Save();
            previous = handle;
            try
            {
                handle = Create(fresh);
                foreach (Entry entry in entries)
                    AddTo(entry);
                for (int i = 0; i < values.Length; i++)
                    entries[i].Restore(values[i]);
                if (IsRegistered)
                    Check(Native.tarvo_multi_register(Handle), "register");
            }
            catch
            {
                // The half-made batch goes with the new connection.
                MoveBack();
                throw;
            }
        }

        internal void MoveBack()
        {
            if (previous == null)
                return;
            if (previous != handle)
                handle.Dispose();
            handle = previous;
            previous = null;
        }

        // The old batch went with the old connection.
        internal void Moved()
        {
            previous?.Dispose();
            previous = null;
        }
    }

    /// <summary>A batch whose <see cref="Batch.Execute"/> reads every entry's value.</summary>
    public sealed class Getter : Batch
    {
        internal Getter(Connection connection) : base(connection, true) { }
    }

    /// <summary>A batch whose <see cref="Batch.Execute"/> writes every entry's value.</summary>
    public sealed class Setter : Batch
    {
        internal Setter(Connection connection) : base(connection, false) { }
    }
}
