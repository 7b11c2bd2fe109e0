using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using Xunit;

namespace Tarvo.Tests
{
    // Handles, reconnection, threads, and the example program.
    // Alone in the process while they run: they watch the one lock and the
    // handles the collector releases, which other tests would stir.
    [CollectionDefinition(nameof(LifeTests), DisableParallelization = true)]
    public class Alone { }

    [Collection(nameof(LifeTests))]
    public class LifeTests : IDisposable
    {
        private StandIn sim = new StandIn();

        public void Dispose() => sim.Dispose();

        [Fact]
        public void DisposeLeavesNoHandle()
        {
            Connection xp = Connection.Local(sim.Channel);
            Getter getter = xp.CreateGetter();
            Setter setter = xp.CreateSetter();
            IntEntry entry = getter.AddInt("cs/int");
            int[] handles = { xp.Handle, getter.Handle, setter.Handle };
            Assert.True(Flat.ConnectionExists(handles[0]));
            Assert.True(Flat.BatchExists(handles[1]) && Flat.BatchExists(handles[2]));

            xp.Dispose();
            xp.Dispose();
            Assert.False(Flat.ConnectionExists(handles[0]));
            Assert.False(Flat.BatchExists(handles[1]) || Flat.BatchExists(handles[2]));
            Assert.Equal(-1, xp.Handle);
            foreach (Action call in new Action[]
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

        [Fact]
        public void AnAbandonedConnectionIsReleasedWhenCollected()
        {
            int[] handles = Abandon();
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Assert.False(Flat.ConnectionExists(handles[0]));
            Assert.False(Flat.BatchExists(handles[1]));
        }

        [Theory]
        [InlineData(false)]
        [InlineData(true)]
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

                Assert.False(Flat.ConnectionExists(before[0]));
                Assert.False(Flat.BatchExists(before[1]) || Flat.BatchExists(before[2]));
                Assert.NotEqual(before[0], xp.Handle);
                Assert.True(getter.IsRegistered);
                Assert.Equal(TimeSpan.FromSeconds(5), xp.Timeout);
                // Values and entries carried over.
                Assert.Equal(7, i.Value);
                Assert.Equal(new[] { 1f, 1.5f }, fa.Value);
                Assert.Equal(new[] { 4, 5 }, ia.Value);
                setter.Execute();
                Assert.Equal(new[] { 4, 5, 30, 40, 50 }, xp.GetIntArray("cs/ints"));
                xp.SetInt("cs/int", 12);
                getter.Execute();
                Assert.Equal(12, i.Value);
                // The hotkeys too.
                sim.Say("press 70");
                sim.Value("cs/int");
                Assert.Equal(new byte[] { 1 }, xp.QueryHotkeys());
            }
        }

        [Fact]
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
                Assert.Equal(before[0], xp.Handle);
                Assert.Equal(before[1], getter.Handle);
                Assert.Equal(7, i.Value);

                sim.Start();
                xp.Reconnect();
                getter.Execute();
                Assert.Equal(7, i.Value);
                Assert.False(Flat.ConnectionExists(before[0]));
            }
        }

        // A connection and its batch, held by kept alone, and their handles.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private int[] MakeOne(List<object> kept)
        {
            Connection xp = Connection.Local(sim.Channel);
            Getter batch = xp.CreateGetter();
            kept.Add(xp);
            kept.Add(batch);
            return new[] { xp.Handle, batch.Handle };
        }

        [Fact]
        public void NeitherDisposeNorTheFinalizerWaitsForACallInFlight()
        {
            var kept = new List<object>();
            int[] abandoned = MakeOne(kept);
            Connection busy = Connection.Local(sim.Channel);
            Getter batch = busy.CreateGetter();
            int[] handles = { busy.Handle, batch.Handle };
            sim.Say("stall");
            sim.Expect("stalled");
            Exception? failure = null;
            var caller = new Thread(() =>
            {
                try
                {
                    busy.GetInt("cs/int");
                }
                catch (Exception e)
                {
                    failure = e;
                }
            });
            caller.Start();
            // The caller holds the flat interface for as long as it waits.
            while (caller.IsAlive && Monitor.TryEnter(Native.Gate))
            {
                Monitor.Exit(Native.Gate);
                Thread.Yield();
            }
            Assert.True(caller.IsAlive);

            // Both return while the call still waits; the handles are left
            // to the caller, whose call goes on as it would have.
            kept.Clear();
            var release = new Thread(() =>
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                busy.Dispose();
            });
            release.Start();
            Assert.True(release.Join(TimeSpan.FromSeconds(30)), "the finalizer or Dispose waited for the call");
            Assert.True(caller.IsAlive);
            Assert.Equal(4, Native.PendingCount);

            // The stand-in drops its clients: the call fails, and its thread
            // destroys what waited as it leaves.
            sim.Say("drop");
            caller.Join();
            Assert.IsType<ObjectDisposedException>(failure);
            Assert.Equal(0, Native.PendingCount);
            Assert.Throws<ObjectDisposedException>(() => batch.Execute());
            foreach (int h in new[] { abandoned[0], handles[0] })
                Assert.False(Flat.ConnectionExists(h));
            foreach (int h in new[] { abandoned[1], handles[1] })
                Assert.False(Flat.BatchExists(h));
        }

        [Fact]
        public void ThreadsTakeTurns()
        {
            // Connections of their own and one shared, all at once: the flat
            // interface's unguarded tables would tear without the one lock.
            using (Connection shared = Connection.Local(sim.Channel))
            {
                Exception? failure = null;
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
                                Assert.Equal(1, e.Value);
                                Assert.Equal(1, shared.GetInt("cs/readonly"));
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
                Assert.True(failure == null, failure?.ToString());
            }
        }

        [Fact]
        public void AnOlderLibraryIsRefusedByName()
        {
            // A library without the functions: libnubo-0, loaded as it lies beside us.
            string path = Path.Combine(AppContext.BaseDirectory, "libnubo-0.so.0");
            IntPtr library = NativeLibrary.Load(path);
            var e = Assert.Throws<DllNotFoundException>(() => Loader.Checked(library, path));
            Assert.Equal(path + " is older than this binding: it has no tarvo_set_timeout", e.Message);
            // The real one passes.
            string tarvo = Path.Combine(AppContext.BaseDirectory, "libtarvo-0.so.0");
            Assert.NotEqual(IntPtr.Zero, Loader.Checked(NativeLibrary.Load(tarvo), tarvo));
        }

        [Fact]
        public void TheExampleRuns()
        {
            // The example reads the stand-in's own datarefs; it finds
            // libtarvo-0.so.0 beside Tarvo.dll, with no search path set.
            using (var plain = new StandIn(ownDatarefs: false))
            {
                string example = Path.Combine(AppContext.BaseDirectory, "DotnetExample.dll");
                var start = new ProcessStartInfo(Environment.ProcessPath ?? "dotnet")
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                    RedirectStandardError = true,
                };
                foreach (string arg in new[] { example, "--channel", plain.Channel })
                    start.ArgumentList.Add(arg);
                start.Environment.Remove("LD_LIBRARY_PATH");
                using (Process p = Process.Start(start)!)
                {
                    string errors = "";
                    p.ErrorDataReceived += (s, e) => errors += e.Data + "\n";
                    p.BeginErrorReadLine();
                    string output = p.StandardOutput.ReadToEnd();
                    Assert.True(p.WaitForExit(60000));
                    Assert.True(p.ExitCode == 0, output + errors);
                    Assert.Contains("tail number N172SP", output);
                }
                // The same options as the other examples.
                start.ArgumentList.Clear();
                foreach (string arg in new[] { example, "--bogus" })
                    start.ArgumentList.Add(arg);
                using (Process p = Process.Start(start)!)
                {
                    string errors = p.StandardError.ReadToEnd();
                    p.WaitForExit();
                    Assert.Equal(2, p.ExitCode);
                    Assert.StartsWith("usage: DotnetExample [--channel NAME | HOST [PORT]]", errors);
                }
            }
        }
    }
}
