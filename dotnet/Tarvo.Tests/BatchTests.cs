using System;
using System.Linq;
using Xunit;

namespace Tarvo.Tests
{
    public class BatchTests : WithStandIn
    {
        [Theory]
        [InlineData(false)]
        [InlineData(true)]
        public void AGetterReadsEveryTypeInOneExecute(bool registered)
        {
            using (Getter batch = Xp.CreateGetter())
            {
                IntEntry i = batch.AddInt("cs/int");
                FloatEntry f = batch.AddFloat("cs/float");
                DoubleEntry d = batch.AddDouble("cs/double");
                FloatArrayEntry fa = batch.AddFloatArray("cs/floats", 3, 2);
                IntArrayEntry ia = batch.AddIntArray("cs/ints", 5);
                ByteArrayEntry ba = batch.AddByteArray("cs/bytes", 4);
                StringEntry s = batch.AddString("cs/bytes", 12);
                Assert.Equal(Enumerable.Range(0, 7), batch.Entries.Select(e => e.Index));
                if (registered)
                    batch.Register();
                Assert.Equal(registered, batch.IsRegistered);
                // Nothing read yet.
                Assert.Equal(0, i.Value);
                Assert.Equal("", s.Value);

                batch.Execute();
                Assert.Equal(7, i.Value);
                Assert.Equal(1.5f, f.Value);
                Assert.Equal(2.25, d.Value);
                Assert.Equal(new[] { 1.5f, 2, 2.5f }, fa.Value);
                Assert.Equal(new[] { 10, 20, 30, 40, 50 }, ia.Value);
                Assert.Equal(new[] { (byte)'N', (byte)'1', (byte)'7', (byte)'2' }, ba.Value);
                Assert.Equal("N172SP", s.Value);

                Xp.SetInt("cs/int", 8);
                batch.Execute();
                Assert.Equal(8, i.Value);
            }
        }

        [Fact]
        public void ASetterWritesEveryTypeInOneExecute()
        {
            using (Setter batch = Xp.CreateSetter())
            {
                IntEntry i = batch.AddInt("cs/int");
                FloatEntry f = batch.AddFloat("cs/float");
                DoubleEntry d = batch.AddDouble("cs/double");
                FloatArrayEntry fa = batch.AddFloatArray("cs/floats", 2, 4);
                IntArrayEntry ia = batch.AddIntArray("cs/ints", 3);
                StringEntry s = batch.AddString("cs/bytes", 12);
                i.Value = 99;
                f.Value = -0.5f;
                d.Value = 3.125;
                fa.Value = new[] { 7f, 8f };
                ia.Value = new[] { 1, 2, 3 };
                s.Value = "G-ABCD";
                batch.Register();
                batch.Execute();
                Assert.Equal(99, Xp.GetInt("cs/int"));
                Assert.Equal(-0.5f, Xp.GetFloat("cs/float"));
                Assert.Equal(3.125, Xp.GetDouble("cs/double"));
                Assert.Equal(new[] { 0.5f, 1, 1.5f, 2, 7, 8 }, Xp.GetFloatArray("cs/floats"));
                Assert.Equal(new[] { 1, 2, 3, 40, 50 }, Xp.GetIntArray("cs/ints"));
                Assert.Equal("G-ABCD", Xp.GetString("cs/bytes"));
                // The text zero-padded to the entry.
                Assert.Equal(0, Sim.Number("cs/bytes", 6));

                // Fewer values than the entry: the first ones; more: refused.
                ia.Value = new[] { 5 };
                Assert.Equal(new[] { 5, 2, 3 }, ia.Value);
                Assert.Throws<ArgumentException>(() => ia.Value = new[] { 1, 2, 3, 4 });
                Assert.Throws<ArgumentException>(() => s.Value = new string('x', 13));
            }
        }

        [Fact]
        public void ArrayEntriesUseTheCallersMemory()
        {
            using (Getter batch = Xp.CreateGetter())
            {
                IntArrayEntry ia = batch.AddIntArray("cs/ints", 5);
                batch.Execute();
                var into = new[] { -1, -1, -1, -1, -1, -1 };
                Assert.Equal(3, ia.CopyTo(into, 2));
                Assert.Equal(new[] { 30, 40, 50, -1, -1, -1 }, into);
                Assert.Equal(2, ia.CopyTo(new Span<int>(into, 4, 2)));
                Assert.Equal(new[] { 30, 40, 50, -1, 10, 20 }, into);
                Assert.Equal(0, ia.CopyTo(into, 5));
                Assert.Equal(0, ia.CopyTo(new int[0]));

                // Clipped to the entry.
                Assert.Equal(2, ia.CopyFrom(new[] { 7, 8, 9 }, 3));
                Assert.Equal(1, ia.CopyFrom(new ReadOnlySpan<int>(new[] { 6 })));
                Assert.Equal(new[] { 6, 20, 30, 7, 8 }, ia.Value);
                Assert.Throws<ArgumentOutOfRangeException>(() => ia.CopyTo(into, -1));
            }
        }

        [Fact]
        public void UnregisterAndDispose()
        {
            Getter batch = Xp.CreateGetter();
            IntEntry i = batch.AddInt("cs/int");
            batch.Register();
            batch.Unregister();
            Assert.False(batch.IsRegistered);
            batch.Execute();
            Assert.Equal(7, i.Value);
            int handle = batch.Handle;
            batch.Dispose();
            batch.Dispose();
            Assert.False(Flat.BatchExists(handle));
            Assert.Throws<ObjectDisposedException>(() => batch.Execute());
            Assert.Throws<ObjectDisposedException>(() => { int unused = i.Value; });
            Assert.Throws<ObjectDisposedException>(() => batch.AddInt("cs/int"));
            Assert.Equal(7, Xp.GetInt("cs/int"));
        }

        [Fact]
        public void BadEntryArguments()
        {
            using (Getter batch = Xp.CreateGetter())
            {
                Assert.Throws<ArgumentOutOfRangeException>(() => batch.AddFloatArray("cs/floats", 0));
                Assert.Throws<ArgumentOutOfRangeException>(() => batch.AddIntArray("cs/ints", 2, -1));
                Assert.Throws<ArgumentNullException>(() => batch.AddInt(null!));
                Assert.Empty(batch.Entries);
            }
        }

        [Fact]
        public void AThousandEntries()
        {
            using (Getter batch = Xp.CreateGetter())
            {
                var entries = Enumerable.Range(0, 1000).Select(n => batch.AddInt("cs/int")).ToList();
                batch.Register();
                batch.Execute();
                Assert.True(entries.All(e => e.Value == 7));
                Assert.Equal(999, entries[999].Index);
            }
        }
    }
}
