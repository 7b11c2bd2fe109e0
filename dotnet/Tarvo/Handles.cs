using System;
using System.Runtime.InteropServices;

namespace Tarvo
{
    // A flat handle (a small integer) as a SafeHandle, so that the runtime
    // releases it exactly once, also when only the finalizer is left to.
    // Release goes through Native.Release: destroyed at once when no other
    // thread is inside the flat interface, else by that thread as it leaves.
    internal abstract class FlatHandle : SafeHandle
    {
        private static readonly IntPtr None = new IntPtr(-1);

        protected FlatHandle(int id) : base(None, true)
        {
            SetHandle(new IntPtr(id));
        }

        public override bool IsInvalid => handle == None;

        // The flat handle, or -1 once closed: the flat interface refuses -1
        // without recording anything, so a closed handle can never reach
        // another object that has since been given the same number. Read
        // under Native.Gate, where destruction also happens.
        internal int Id => IsClosed ? -1 : (int)handle;

        // The number it had, closed or not.
        internal int Number => (int)handle;

        protected override bool ReleaseHandle()
        {
            Native.Release(this);
            return true;
        }

        // Under Native.Gate.
        internal abstract void Destroy();
    }

    internal sealed class ConnectionHandle : FlatHandle
    {
        internal ConnectionHandle(int id) : base(id) { }

        // Whether tarvo_destroy has run, which also freed every batch of the
        // connection. Under Native.Gate.
        internal bool Destroyed { get; private set; }

        internal override void Destroy()
        {
            Native.tarvo_destroy(Number);
            Destroyed = true;
        }
    }

    internal sealed class BatchHandle : FlatHandle
    {
        private readonly ConnectionHandle owner;

        internal BatchHandle(int id, ConnectionHandle owner) : base(id)
        {
            this.owner = owner;
        }

        internal override void Destroy()
        {
            // Gone with its connection already; its number may be another's now.
            if (owner.Destroyed)
                return;
            // The batch goes even when unregistering fails; that failure is
            // nobody's to handle, so it is not left as the last error.
            if (Native.tarvo_multi_destroy_buffer(owner.Number, Number) < 0)
                Native.tarvo_clear_last_error(owner.Number);
        }
    }
}
