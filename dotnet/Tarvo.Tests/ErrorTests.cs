using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using Xunit;

namespace Tarvo.Tests
{
    // Every failure kind arrives as its exception, built from the last error.
    public class ErrorTests : WithStandIn
    {
        public static IEnumerable<object[]> Refusals()
        {
            yield return new object[] { "UnknownDataref", new Action<Connection>(c => c.GetInt("cs/none")), ProtocolResult.UnknownDataref };
            yield return new object[] { "InvalidType", new Action<Connection>(c => c.GetFloat("cs/int")), ProtocolResult.InvalidType };
            yield return new object[] { "InvalidOffset", new Action<Connection>(c => c.GetFloatArray("cs/floats", 7)), ProtocolResult.InvalidOffset };
            yield return new object[] { "InvalidLength", new Action<Connection>(c => c.SetIntArray("cs/ints", new[] { 1, 2, 3 }, 4)), ProtocolResult.InvalidLength };
            yield return new object[] { "ReadOnly", new Action<Connection>(c => c.SetInt("cs/readonly", 2)), ProtocolResult.OtherError };
            yield return new object[] { "InvalidDuration", new Action<Connection>(c => c.ShowMessage("hi", -1f)), ProtocolResult.InvalidDuration };
            yield return new object[] { "SituationOutside", new Action<Connection>(c => c.SaveSituation("/etc/passwd")), ProtocolResult.OtherError };
        }

        [Theory]
        [MemberData(nameof(Refusals), DisableDiscoveryEnumeration = true)]
        public void RefusalsAreProtocolExceptionsAndLeaveTheConnectionUsable(string what, Action<Connection> call, ProtocolResult result)
        {
            var e = Assert.Throws<TarvoProtocolException>(() => call(Xp));
            Assert.True(e.Result == result, what);
            Assert.Equal((int)result, e.ResultByte);
            Assert.Equal(ErrorCode.Protocol, e.Code);
            Assert.Equal(result, e.Result);
            Assert.Equal((int)result, e.SubCode);
            Assert.Null(e.Position);
            Assert.Contains("tarvo::ProtocolException", e.Message);
            Assert.Equal(7, Xp.GetInt("cs/int"));
        }

        [Fact]
        public void TheNameLeadsTheMessage()
        {
            var e = Assert.Throws<TarvoProtocolException>(() => Xp.GetInt("cs/none"));
            Assert.Equal("cs/none: tarvo::ProtocolException: unknown dataref", e.Message);
        }

        [Fact]
        public void ARefusedBatchEntryGivesItsPosition()
        {
            using (Getter batch = Xp.CreateGetter())
            {
                batch.AddInt("cs/int");
                batch.AddFloat("cs/float");
                batch.AddDouble("cs/missing");
                foreach (Action step in new Action[] { batch.Execute, batch.Register })
                {
                    var e = Assert.Throws<TarvoProtocolException>(() => step());
                    Assert.Equal(ProtocolResult.UnknownDataref, e.Result);
                    Assert.Equal(2, e.Position);
                }
                Assert.False(batch.IsRegistered);
            }
        }

        [Fact]
        public void ABrokenTransportIsAnIOExceptionUntilReconnect()
        {
            Sim.Stop();
            var e = Assert.Throws<TarvoIOException>(() => Xp.GetInt("cs/int"));
            Assert.Equal(ErrorCode.IO, e.Code);
            // ECONNRESET or EPIPE
            Assert.True(e.OSErrorCode == 104 || e.OSErrorCode == 32, e.Message);
            Assert.Contains("tarvo::IOException", e.Message);
            // The stream stays failed: the same error again, not a read out of step.
            Assert.Throws<TarvoIOException>(() => Xp.GetVersions());
        }

        [Fact]
        public void AFailedConnectSaysWhy()
        {
            string name = StandIn.UniqueChannel();
            var e = Assert.Throws<TarvoIOException>(() => Connection.Local(name));
            Assert.Equal(111, e.OSErrorCode); // ECONNREFUSED
            Assert.Equal("cannot connect to the local channel \"" + name + "\": tarvo::IOException: error code=111", e.Message);
            int closed = ClosedPort();
            e = Assert.Throws<TarvoIOException>(() => Connection.Tcp("127.0.0.1", closed));
            Assert.StartsWith("cannot connect to 127.0.0.1:" + closed + ": ", e.Message);
            // A refused argument, not a system error.
            var other = Assert.Throws<TarvoException>(() => Connection.Local(""));
            Assert.Equal(ErrorCode.Other, other.Code);
        }

        // A port nothing listens on: one that was free a moment ago.
        private static int ClosedPort()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }

        [Fact]
        public void WrongEntryTypeAndIndex()
        {
            using (Getter batch = Xp.CreateGetter())
            {
                IntEntry ints = batch.AddInt("cs/int");
                // Entries made by hand for positions the batch does not have as such.
                var mismatch = Assert.Throws<TarvoTypeMismatchException>(() => Read(new FloatEntry(batch, "cs/int") { Index = ints.Index }));
                Assert.Equal(ErrorCode.TypeMismatch, mismatch.Code);
                Assert.Contains("tarvo::TypeMismatchException", mismatch.Message);
                Assert.StartsWith("cs/int (entry 0): ", mismatch.Message);
                var invalid = Assert.Throws<TarvoInvalidIdException>(() => Read(new IntEntry(batch, "cs/int") { Index = 5 }));
                Assert.Equal(ErrorCode.InvalidId, invalid.Code);
            }
        }

        private static void Read<T>(Entry<T> entry)
        {
            T unused = entry.Value;
        }

        [Fact]
        public void EachCodeHasItsClass()
        {
            var cases = new[]
            {
                Tuple.Create(1, typeof(TarvoIOException)),
                Tuple.Create(2, typeof(TarvoProtocolException)),
                Tuple.Create(4, typeof(TarvoTypeMismatchException)),
                Tuple.Create(5, typeof(TarvoInvalidIdException)),
                Tuple.Create(2250, typeof(TarvoNotConnectedException)),
                Tuple.Create(255, typeof(TarvoException)),
                Tuple.Create(77, typeof(TarvoException)),
            };
            foreach (var c in cases)
            {
                TarvoException e = TarvoException.FromLastError(c.Item1, 9, "text", "what");
                Assert.True(c.Item2 == e.GetType(), c.Item1.ToString());
                Assert.Equal((ErrorCode)c.Item1, e.Code);
                Assert.Equal("what: text", e.Message);
            }
            Assert.Equal("tarvo error 255", TarvoException.FromLastError(255, 0, null, "").Message);
            // Position and result byte as the library gives them; -1 is none.
            var refused = (TarvoProtocolException)TarvoException.FromLastError(2, 2, "x", "", 3, 2);
            Assert.Equal(3, refused.Position);
            Assert.Equal(ProtocolResult.UnknownDataref, refused.Result);
            Assert.Null(((TarvoProtocolException)TarvoException.FromLastError(2, 2, "x", "", -1, 2)).Position);
        }
    }
}
