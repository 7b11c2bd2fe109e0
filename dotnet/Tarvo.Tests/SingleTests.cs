using System;
using System.IO;
using System.Collections.Generic;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using Xunit;

namespace Tarvo.Tests
{
    // Single datarefs and the services, each call against the stand-in.
    public class SingleTests : WithStandIn
    {
        [Fact]
        public void ScalarsAreReadAndWritten()
        {
            Assert.Equal(7, Xp.GetInt("cs/int"));
            Assert.Equal(1.5f, Xp.GetFloat("cs/float"));
            Assert.Equal(2.25, Xp.GetDouble("cs/double"));

            Xp.SetInt("cs/int", -42);
            Xp.SetFloat("cs/float", 0.25f);
            Xp.SetDouble("cs/double", 1e100);
            Assert.Equal(-42, Xp.GetInt("cs/int"));
            Assert.Equal(0.25f, Xp.GetFloat("cs/float"));
            Assert.Equal(1e100, Xp.GetDouble("cs/double"));
            Assert.Equal(-42, Sim.Number("cs/int"));
        }

        [Fact]
        public void OverTcpToo()
        {
            using (Connection tcp = Connection.Tcp("127.0.0.1", Sim.Port))
            {
                Assert.Equal("tcp:127.0.0.1:" + Sim.Port, tcp.Endpoint);
                Assert.Equal(7, tcp.GetInt("cs/int"));
            }
        }

        [Fact]
        public void WholeArraysFromAnOffset()
        {
            Assert.Equal(new[] { 0.5f, 1, 1.5f, 2, 2.5f, 3 }, Xp.GetFloatArray("cs/floats"));
            Assert.Equal(new[] { 40, 50 }, Xp.GetIntArray("cs/ints", 3));
            byte[] bytes = Xp.GetByteArray("cs/bytes");
            Assert.Equal(12, bytes.Length);
            Assert.Equal((byte)'N', bytes[0]);
            Assert.Equal(0, bytes[6]);
        }

        [Fact]
        public void ArraysGoIntoTheCallersArray()
        {
            var floats = new float[] { -1, -1, -1, -1, -1, -1, -1, -1 };
            Assert.Equal(4, Xp.GetFloatArray("cs/floats", floats, 2));
            Assert.Equal(new[] { 1.5f, 2, 2.5f, 3, -1, -1, -1, -1 }, floats);

            var ints = new int[2];
            Assert.Equal(2, Xp.GetIntArray("cs/ints", ints, 1));
            Assert.Equal(new[] { 20, 30 }, ints);

            var bytes = new byte[3];
            Assert.Equal(3, Xp.GetByteArray("cs/bytes", bytes));
            Assert.Equal(new[] { (byte)'N', (byte)'1', (byte)'7' }, bytes);
        }

        [Fact]
        public void ArraysGoIntoASpan()
        {
            // A slice in the middle: the elements around it stay as they were.
            var ints = new[] { -1, -1, -1, -1, -1 };
            Assert.Equal(3, Xp.GetIntArray("cs/ints", new Span<int>(ints, 1, 3)));
            Assert.Equal(new[] { -1, 10, 20, 30, -1 }, ints);
            var floats = new float[6];
            Assert.Equal(0, Xp.GetFloatArray("cs/floats", Span<float>.Empty));
            Assert.Equal(2, Xp.GetFloatArray("cs/floats", new Span<float>(floats, 4, 2), 4));
            Assert.Equal(new[] { 0, 0, 0, 0, 2.5f, 3 }, floats);

            Xp.SetIntArray("cs/ints", new ReadOnlySpan<int>(new[] { 0, 7, 8, 0 }, 1, 2), 3);
            Assert.Equal(new[] { 10, 20, 30, 7, 8 }, Xp.GetIntArray("cs/ints"));
        }

        [Fact]
        public void ArraysAreWrittenFromAnOffset()
        {
            Xp.SetFloatArray("cs/floats", new[] { 9f, 8f }, 4);
            Xp.SetIntArray("cs/ints", new[] { 1, 2, 3 });
            Xp.SetByteArray("cs/bytes", new byte[] { (byte)'D' }, 1);
            Assert.Equal(new[] { 0.5f, 1, 1.5f, 2, 9, 8 }, Xp.GetFloatArray("cs/floats"));
            Assert.Equal(new[] { 1, 2, 3, 40, 50 }, Xp.GetIntArray("cs/ints"));
            Assert.Equal(8, Sim.Number("cs/floats", 5));
            Assert.Equal("ND72SP", Xp.GetString("cs/bytes"));
        }

        [Fact]
        public void Strings()
        {
            Assert.Equal("N172SP", Xp.GetString("cs/bytes"));
            Assert.Equal("172", Xp.GetString("cs/bytes", 1, 3));
            Assert.Equal("", Xp.GetString("cs/bytes", 6));

            // The text and one zero byte: what follows stays.
            Xp.SetByteArray("cs/bytes", new byte[] { 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90 });
            Xp.SetString("cs/bytes", "D-EÄ");
            Assert.Equal("D-EÄ", Xp.GetString("cs/bytes"));
            Assert.Equal(new byte[] { 0, 90 }, Xp.GetByteArray("cs/bytes", 5).Take(2));

            // An exact length: zero-padded, or cut.
            Xp.SetString("cs/bytes", "AB", 0, 12);
            Assert.Equal(new byte[] { (byte)'A', (byte)'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, Xp.GetByteArray("cs/bytes"));
            Xp.SetString("cs/bytes", "XYZ", 1, 2);
            Assert.Equal("AXY", Xp.GetString("cs/bytes"));
            Assert.Throws<ArgumentException>(() => Xp.SetString("cs/bytes", "a\0b"));
        }

        [Fact]
        public void BadArgumentsAreRefusedBeforeTheCall()
        {
            Assert.Throws<ArgumentNullException>(() => Xp.GetInt(null!));
            Assert.Throws<ArgumentNullException>(() => Xp.GetFloatArray("cs/floats", (float[])null!));
            Assert.Throws<ArgumentOutOfRangeException>(() => Xp.GetIntArray("cs/ints", -1));
            Assert.Throws<ArgumentOutOfRangeException>(() => Xp.SetIntArray("cs/ints", new[] { 1 }, -1));
            Assert.Throws<ArgumentOutOfRangeException>(() => Connection.Tcp("127.0.0.1", 0));
            Assert.Throws<ArgumentNullException>(() => Connection.Local(null!));
            Assert.Equal(7, Xp.GetInt("cs/int"));
        }

        [Fact]
        public void LongNamesAndTextsGoWhole()
        {
            // Beyond the encoder's first buffer.
            string name = "cs/" + new string('x', 600);
            var e = Assert.Throws<TarvoProtocolException>(() => Xp.GetInt(name));
            Assert.Equal(ProtocolResult.UnknownDataref, e.Result);
            Assert.StartsWith(name + ": ", e.Message);
            Xp.ShowMessage(new string('m', 300), 1f);
            Assert.Equal(7, Xp.GetInt("cs/int"));
        }

        [Fact]
        public void Services()
        {
            Versions v = Xp.GetVersions();
            Assert.NotEqual(new Versions(0, 0, 0), v);
            Assert.Equal(v.First + " " + v.Second + " " + v.Third, v.ToString());
            Xp.ReloadPlugins();
            Xp.ShowMessage("hello", 2.5f);
            Xp.SaveSituation("cs.sit");
            Assert.True(File.Exists(Path.Combine(Sim.Situations, "cs.sit")));
        }

        [Fact]
        public void Hotkeys()
        {
            Xp.RegisterHotkeys(65, 66, 67);
            Sim.Say("press 67");
            Sim.Say("press 65");
            Sim.Value("cs/int"); // the presses before it are done
            Assert.Equal(new byte[] { 1, 0, 1 }, Xp.QueryHotkeys());
            Assert.Equal(new byte[] { 0, 0, 0 }, Xp.QueryHotkeys());
            Xp.UnregisterHotkeys();
            Assert.Empty(Xp.QueryHotkeys());
        }

        [Fact]
        public void Timeout()
        {
            Assert.Equal(System.Threading.Timeout.InfiniteTimeSpan, Xp.Timeout);
            Xp.Timeout = TimeSpan.FromSeconds(1.5);
            Assert.Equal(TimeSpan.FromSeconds(1.5), Xp.Timeout);
            Assert.Equal(7, Xp.GetInt("cs/int"));
            // Below a millisecond is a millisecond, not none.
            Xp.Timeout = TimeSpan.FromTicks(1);
            Assert.Equal(TimeSpan.FromMilliseconds(1), Xp.Timeout);
            Xp.Timeout = System.Threading.Timeout.InfiniteTimeSpan;
            Assert.Equal(System.Threading.Timeout.InfiniteTimeSpan, Xp.Timeout);
            foreach (TimeSpan bad in new[] { TimeSpan.Zero, TimeSpan.FromSeconds(-1), TimeSpan.FromDays(30) })
                Assert.Throws<ArgumentOutOfRangeException>(() => Xp.Timeout = bad);
            Assert.Equal(System.Threading.Timeout.InfiniteTimeSpan, Xp.Timeout);
        }
    }

    // Peers that never answer, for the time limits.
    public class TimeoutTests
    {
        [Fact]
        public void ASilentPeerRunsOutTheLimit()
        {
            var silent = new TcpListener(IPAddress.Loopback, 0);
            silent.Start();
            try
            {
                int port = ((IPEndPoint)silent.LocalEndpoint).Port;
                using (Connection xp = Connection.Tcp("127.0.0.1", port))
                {
                    xp.Timeout = TimeSpan.FromMilliseconds(100);
                    var e = Assert.Throws<TarvoIOException>(() => xp.GetInt("cs/int"));
                    Assert.True(e.OSErrorCode == 110, e.Message); // ETIMEDOUT
                    // The stream stays failed.
                    Assert.Throws<TarvoIOException>(() => xp.GetVersions());
                }
            }
            finally
            {
                silent.Stop();
            }
        }

        [Theory]
        [InlineData(false)]
        [InlineData(true)]
        public void AConnectNobodyAcceptsRunsOutTheLimit(bool local)
        {
            using (var full = new FullBacklog(local))
            {
                TimeSpan limit = TimeSpan.FromMilliseconds(200);
                var e = Assert.Throws<TarvoIOException>(() => local ? Connection.Local(full.Channel, limit)
                                                                    : Connection.Tcp("127.0.0.1", full.Port, limit));
                Assert.True(e.OSErrorCode == 110, e.Message); // ETIMEDOUT
                Assert.StartsWith("cannot connect to ", e.Message);
            }
        }

        [Fact]
        public void TheConnectLimitStaysForRequests()
        {
            using (var sim = new StandIn())
            using (Connection xp = Connection.Tcp("127.0.0.1", sim.Port, TimeSpan.FromSeconds(3)))
            {
                Assert.Equal(TimeSpan.FromSeconds(3), xp.Timeout);
                Assert.Equal(7, xp.GetInt("cs/int"));
                Assert.Throws<ArgumentOutOfRangeException>(() => Connection.Local(sim.Channel, TimeSpan.Zero));
            }
        }
    }

    // A listener that never accepts, its backlog filled by clients of ours
    // that never send: over TCP the handshake then goes unanswered, over the
    // local channel the system's connect waits for room.
    public sealed class FullBacklog : IDisposable
    {
        private readonly Socket listener;
        private readonly List<Socket> fillers = new List<Socket>();

        public FullBacklog(bool local)
        {
            EndPoint where;
            if (local)
            {
                Channel = StandIn.UniqueChannel() + "-full";
                where = new UnixDomainSocketEndPoint("\0" + Channel);
                listener = new Socket(AddressFamily.Unix, SocketType.Stream, ProtocolType.Unspecified);
            }
            else
            {
                where = new IPEndPoint(IPAddress.Loopback, 0);
                listener = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
            }
            listener.Bind(where);
            listener.Listen(0);
            if (!local)
                Port = ((IPEndPoint)listener.LocalEndPoint!).Port;
            // Locally until a client of ours finds no room itself; over TCP
            // a backlog of 0 holds one connection, and handshakes beyond it
            // are dropped unanswered once that one is established.
            for (int i = 0; i < 16; i++)
            {
                var client = new Socket(listener.AddressFamily, SocketType.Stream, listener.ProtocolType) { Blocking = false };
                fillers.Add(client);
                try
                {
                    client.Connect(listener.LocalEndPoint!);
                }
                catch (SocketException e) when (e.SocketErrorCode == SocketError.WouldBlock)
                {
                    if (local)
                        return;
                }
                if (!local && client.Poll(TimeSpan.FromSeconds(10), SelectMode.SelectWrite))
                    return;
            }
            throw new InvalidOperationException("the backlog did not fill");
        }

        public string Channel { get; } = "";
        public int Port { get; }

        public void Dispose()
        {
            foreach (Socket s in fillers)
                s.Dispose();
            listener.Dispose();
        }
    }
}
