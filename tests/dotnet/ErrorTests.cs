using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using NUnit.Framework;

namespace Tarvo.Tests
{
    // Every failure kind arrives as its exception, built from the last error.
    [TestFixture]
    public class ErrorTests : WithStandIn
    {
        private static IEnumerable<TestCaseData> Refusals()
        {
            yield return new TestCaseData(new Action<Connection>(c => c.GetInt("cs/none")), ProtocolResult.UnknownDataref).SetName("UnknownDataref");
            yield return new TestCaseData(new Action<Connection>(c => c.GetFloat("cs/int")), ProtocolResult.InvalidType).SetName("InvalidType");
            yield return new TestCaseData(new Action<Connection>(c => c.GetFloatArray("cs/floats", 7)), ProtocolResult.InvalidOffset).SetName("InvalidOffset");
            yield return new TestCaseData(new Action<Connection>(c => c.SetIntArray("cs/ints", new[] { 1, 2, 3 }, 4)), ProtocolResult.InvalidLength).SetName("InvalidLength");
            yield return new TestCaseData(new Action<Connection>(c => c.SetInt("cs/readonly", 2)), ProtocolResult.OtherError).SetName("ReadOnly");
            yield return new TestCaseData(new Action<Connection>(c => c.ShowMessage("hi", -1f)), ProtocolResult.InvalidDuration).SetName("InvalidDuration");
            yield return new TestCaseData(new Action<Connection>(c => c.SaveSituation("/etc/passwd")), ProtocolResult.OtherError).SetName("SituationOutside");
        }

        [TestCaseSource("Refusals")]
        public void RefusalsAreProtocolExceptionsAndLeaveTheConnectionUsable(Action<Connection> call, ProtocolResult result)
        {
            var e = Assert.Throws<TarvoProtocolException>(() => call(Xp));
            Assert.IsInstanceOf<TarvoException>(e);
            Assert.AreEqual(ErrorCode.Protocol, e.Code);
            Assert.AreEqual(result, e.Result);
            Assert.AreEqual((int)result, e.SubCode);
            Assert.IsNull(e.Position);
            StringAssert.Contains("tarvo::ProtocolException", e.Message);
            Assert.AreEqual(7, Xp.GetInt("cs/int"));
        }

        [Test]
        public void TheNameLeadsTheMessage()
        {
            var e = Assert.Throws<TarvoProtocolException>(() => Xp.GetInt("cs/none"));
            Assert.AreEqual("cs/none: tarvo::ProtocolException: unknown dataref", e.Message);
        }

        [Test]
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
                    Assert.AreEqual(ProtocolResult.UnknownDataref, e.Result);
                    Assert.AreEqual(2, e.Position);
                }
                Assert.IsFalse(batch.IsRegistered);
            }
        }

        [Test]
        public void ABrokenTransportIsAnIOExceptionUntilReconnect()
        {
            Sim.Stop();
            var e = Assert.Throws<TarvoIOException>(() => Xp.GetInt("cs/int"));
            Assert.AreEqual(ErrorCode.IO, e.Code);
            // ECONNRESET or EPIPE
            Assert.That(e.OSErrorCode, Is.EqualTo(104).Or.EqualTo(32), e.Message);
            StringAssert.Contains("tarvo::IOException", e.Message);
            // The stream stays failed: the same error again, not a read out of step.
            Assert.Throws<TarvoIOException>(() => Xp.GetVersions());
        }

        [Test]
        public void AFailedConnectSaysWhy()
        {
            string name = StandIn.UniqueChannel();
            var e = Assert.Throws<TarvoIOException>(() => Connection.Local(name));
            Assert.AreEqual(111, e.OSErrorCode); // ECONNREFUSED
            Assert.AreEqual("cannot connect to the local channel \"" + name + "\": tarvo::IOException: error code=111", e.Message);
            int closed = ClosedPort();
            e = Assert.Throws<TarvoIOException>(() => Connection.Tcp("127.0.0.1", closed));
            StringAssert.StartsWith("cannot connect to 127.0.0.1:" + closed + ": ", e.Message);
            // A refused argument, not a system error.
            var other = Assert.Throws<TarvoException>(() => Connection.Local(""));
            Assert.AreEqual(ErrorCode.Other, other.Code);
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

        [Test]
        public void WrongEntryTypeAndIndex()
        {
            using (Getter batch = Xp.CreateGetter())
            {
                IntEntry ints = batch.AddInt("cs/int");
                // Entries made by hand for positions the batch does not have as such.
                var mismatch = Assert.Throws<TarvoTypeMismatchException>(() => Read(new FloatEntry(batch, "cs/int") { Index = ints.Index }));
                Assert.AreEqual(ErrorCode.TypeMismatch, mismatch.Code);
                StringAssert.Contains("tarvo::TypeMismatchException", mismatch.Message);
                StringAssert.StartsWith("cs/int (entry 0): ", mismatch.Message);
                var invalid = Assert.Throws<TarvoInvalidIdException>(() => Read(new IntEntry(batch, "cs/int") { Index = 5 }));
                Assert.AreEqual(ErrorCode.InvalidId, invalid.Code);
            }
        }

        private static void Read<T>(Entry<T> entry)
        {
            T unused = entry.Value;
        }

        [Test]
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
                Assert.AreEqual(c.Item2, e.GetType(), c.Item1.ToString());
                Assert.AreEqual((ErrorCode)c.Item1, e.Code);
                Assert.AreEqual("what: text", e.Message);
            }
            Assert.AreEqual("tarvo error 255", TarvoException.FromLastError(255, 0, null, "").Message);
            Assert.AreEqual(-3, ((TarvoProtocolException)TarvoException.FromLastError(2, 2, "x (# -3)", "")).Position);
        }
    }
}
