using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Threading;
using NUnit.Framework;

namespace Tarvo.Tests
{
    // Handles, reconnection, threads, and the example program.
    [TestFixture]
    public class LifeTests
    {
        private StandIn sim;

        [SetUp]
        public void Start() => sim = new StandIn();

        [TearDown]
        public void Stop() => sim.Dispose();

        [Test]
        public void DisposeLeavesNoHandle()
        {
            Connection xp = Connection.Local(sim.Channel);
            Getter getter = xp.CreateGetter();
            Setter setter = xp.CreateSetter();
            IntEntry entry = getter.AddInt("cs/int");
            int[] handles = { xp.Handle, getter.Handle, setter.Handle };
            Assert.IsTrue(Flat.ConnectionExists(handles[0]));
            Assert.IsTrue(Flat.BatchExists(handles[1]) && Flat.BatchExists(handles[2]));

            xp.Dispose();
            xp.Dispose();
            Assert.IsFalse(Flat.ConnectionExists(handles[0]));
            Assert.IsFalse(Flat.BatchExists(handles[1]) || Flat.BatchExists(handles[2]));
            Assert.AreEqual(-1, xp.Handle);
            foreach (TestDelegate call in new TestDelegate[]
                     {
                         () => xp.GetInt("cs/int"), () => xp.SetFloatArray("cs/floats", new[] { 1f }),
                         () => xp.GetVersions(), () => xp.CreateGetter(), () => xp.Reconnect(),
                         () => xp.Timeout = TimeSpan.FromSeconds(1), () => getter.Execute(),
                         () => { int unused = entry.Value; },
                     })
                Assert.Throws<ObjectDisposedException>(call);
            // Gone with the connection: disposing it again does nothing.
            setter.Dispose();
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private int[] Abandon()
        {
            Connection xp = Connection.Local(sim.Channel);
            Getter batch = xp.CreateGetter();
            return new[] { xp.Handle, batch.Handle };
        }

        [Test]
        public void AnAbandonedConnectionIsReleasedWhenCollected()
        {
            int[] handles = Abandon();
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Assert.IsFalse(Flat.ConnectionExists(handles[0]));
            Assert.IsFalse(Flat.BatchExists(handles[1]));
        }

        [TestCase(false)]
        [TestCase(true)]
        public void ReconnectAfterTheStandInRestartsRegistersBatchesAgain(bool overTcp)
        {
            using (Connection xp = overTcp ? Connection.Tcp("127.0.0.1", sim.Port) : Connection.Local(sim.Channel))
            {
                xp.Timeout = TimeSpan.FromSeconds(5);
                Getter getter = xp.CreateGetter();
                IntEntry i = getter.AddInt("cs/int");
                FloatArrayEntry fa = getter.AddFloatArray("cs/floats", 2, 1);
                getter.Register();
                getter.Execute();
                Setter setter = xp.CreateSetter();
                IntArrayEntry ia = setter.AddIntArray("cs/ints", 2);
                ia.Value = new[] { 4, 5 };
                xp.RegisterHotkeys(70);
                int[] before = { xp.Handle, getter.Handle, setter.Handle };

                sim.Restart();
                Assert.Throws<TarvoIOException>(() => getter.Execute());
                xp.Reconnect();

                Assert.IsFalse(Flat.ConnectionExists(before[0]));
                Assert.IsFalse(Flat.BatchExists(before[1]) || Flat.BatchExists(before[2]));
                Assert.AreNotEqual(before[0], xp.Handle);
                Assert.IsTrue(getter.IsRegistered);
                Assert.AreEqual(TimeSpan.FromSeconds(5), xp.Timeout);
                // Values and entries carried over.
                Assert.AreEqual(7, i.Value);
                CollectionAssert.AreEqual(new[] { 1f, 1.5f }, fa.Value);
                CollectionAssert.AreEqual(new[] { 4, 5 }, ia.Value);
                setter.Execute();
                CollectionAssert.AreEqual(new[] { 4, 5, 30, 40, 50 }, xp.GetIntArray("cs/ints"));
                xp.SetInt("cs/int", 12);
                getter.Execute();
                Assert.AreEqual(12, i.Value);
                // The hotkeys too.
                sim.Say("press 70");
                sim.Value("cs/int");
                CollectionAssert.AreEqual(new byte[] { 1 }, xp.QueryHotkeys());
            }
        }

        [Test]
        public void AFailedReconnectLeavesTheConnectionAsItWas()
        {
            using (Connection xp = Connection.Local(sim.Channel))
            {
                Getter getter = xp.CreateGetter();
                IntEntry i = getter.AddInt("cs/int");
                getter.Execute();
                int[] before = { xp.Handle, getter.Handle };
                sim.Stop();
                Assert.Throws<TarvoIOException>(() => xp.Reconnect());
                Assert.AreEqual(before[0], xp.Handle);
                Assert.AreEqual(before[1], getter.Handle);
                Assert.AreEqual(7, i.Value);

                sim.Start();
                xp.Reconnect();
                getter.Execute();
                Assert.AreEqual(7, i.Value);
                Assert.IsFalse(Flat.ConnectionExists(before[0]));
            }
        }

        [Test]
        public void ThreadsTakeTurns()
        {
            // Connections of their own and one shared, all at once: the flat
            // interface's unguarded tables would tear without the one lock.
            using (Connection shared = Connection.Local(sim.Channel))
            {
                Exception failure = null;
                var threads = Enumerable.Range(0, 4).Select(n => new Thread(() =>
                {
                    try
                    {
                        for (int k = 0; k < 30; k++)
                        {
                            using (Connection own = Connection.Local(sim.Channel))
                            using (Getter batch = own.CreateGetter())
                            {
                                IntEntry e = batch.AddInt("cs/readonly");
                                batch.Execute();
                                Assert.AreEqual(1, e.Value);
                                Assert.AreEqual(1, shared.GetInt("cs/readonly"));
                            }
                        }
                    }
                    catch (Exception e)
                    {
                        Interlocked.CompareExchange(ref failure, e, null);
                    }
                })).ToList();
                threads.ForEach(t => t.Start());
                threads.ForEach(t => t.Join());
                Assert.IsNull(failure, failure?.ToString());
            }
        }

        [Test]
        public void TheExampleRuns()
        {
            string example = Environment.GetEnvironmentVariable("TARVO_DOTNET_EXAMPLE");
            Assert.IsNotNull(example, "TARVO_DOTNET_EXAMPLE names the example program");
            // The example reads the stand-in's own datarefs.
            sim.Dispose();
            // Where the loader finds only the SONAME, as after a runtime-only
            // install: mono gets there through Tarvo.dll.config.
            string only = Path.Combine(Path.GetTempPath(), StandIn.UniqueChannel() + "-lib");
            Directory.CreateDirectory(only);
            using (var plain = new StandIn(ownDatarefs: false))
            {
                File.Copy(Environment.GetEnvironmentVariable("TARVO_LIBRARY_FILE"), Path.Combine(only, "libtarvo-0.so.0"));
                var start = new ProcessStartInfo("mono", "\"" + example + "\" local:" + plain.Channel)
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                    RedirectStandardError = true,
                };
                start.EnvironmentVariables["LD_LIBRARY_PATH"] = only;
                using (Process p = Process.Start(start))
                {
                    string output = p.StandardOutput.ReadToEnd();
                    string errors = p.StandardError.ReadToEnd();
                    Assert.IsTrue(p.WaitForExit(60000));
                    Assert.AreEqual(0, p.ExitCode, output + errors);
                    StringAssert.Contains("tail number: N172SP", output);
                    StringAssert.Contains("throttle 0.8", output);
                }
            }
            Directory.Delete(only, true);
            sim = new StandIn();
        }
    }
}
