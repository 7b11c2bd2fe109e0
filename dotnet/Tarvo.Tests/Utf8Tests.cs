using System;
using System.Text;
using Xunit;

namespace Tarvo.Tests
{
    // The reused name buffer: a text equal to the last one is served from it
    // without encoding again, any other text never is.
    public class Utf8Tests
    {
        private static string Held(Utf8 buffer, string text)
        {
            byte[] bytes = buffer.Encode(text, "name");
            Assert.Equal(0, bytes[buffer.Length]);
            return Encoding.UTF8.GetString(bytes, 0, buffer.Length);
        }

        [Fact]
        public void EachTextGetsItsOwnBytesAndAnEqualOneTheSame()
        {
            var buffer = new Utf8();
            string first = "sim/a/b";
            byte[] bytes = buffer.Encode(first, "name");
            // Equal, but another string object, as a name built anew is.
            Assert.Same(bytes, buffer.Encode(new StringBuilder("sim/a/").Append('b').ToString(), "name"));
            Assert.Equal("sim/a/b", Held(buffer, first));
            // Same length, one character apart; then shorter, longer, and not ASCII.
            foreach (string text in new[] { "sim/a/c", "sim/a", "sim/a/b/longer", "sim/ä/β", "sim/a/b" })
                Assert.Equal(text, Held(buffer, text));
            Assert.Equal(new string('x', 1000), Held(buffer, new string('x', 1000)));
        }

        [Fact]
        public void ARefusedTextIsNeverServedLater()
        {
            var buffer = new Utf8();
            Assert.Equal("sim/a", Held(buffer, "sim/a"));
            Assert.Throws<ArgumentException>(() => buffer.Encode("sim/a\0b", "name"));
            Assert.Throws<ArgumentException>(() => buffer.Encode(new StringBuilder("sim/a\0").Append('b').ToString(), "name"));
            // What the failed encoding overwrote is not taken for the old text.
            Assert.Equal("sim/a", Held(buffer, "sim/a"));
            Assert.Throws<ArgumentNullException>(() => buffer.Encode(null, "name"));
        }
    }
}
