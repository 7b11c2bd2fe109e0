// What the C# binding adds to a call over calling the flat interface
// directly: GetInt against a running stand-in (a round trip), and an entry's
// Value, which makes no traffic, so that the binding's own cost shows.
//
//   mono tarvo-dotnet-bench.exe --channel NAME [--iterations N] [--json PATH]
//
// Each case and its direct counterpart (the same flat function through a
// P/Invoke declaration of its own) run in alternating rounds; the figure is
// the median of the rounds' per-call times. What a call costs over C is the
// difference plus the transition, measured last.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using Tarvo;

static class Bench
{
    // The flat functions, declared here again: what a caller without the
    // binding would write.
    [DllImport("libtarvo-0")] static extern int tarvo_connect_local(byte[] channelName);
    [DllImport("libtarvo-0")] static extern int tarvo_destroy(int connectionID);
    [DllImport("libtarvo-0")] static extern int tarvo_get_int(out int value, int connectionID, byte[] name);
    [DllImport("libtarvo-0")] static extern int tarvo_multi_create_getter(int connectionID);
    [DllImport("libtarvo-0")] static extern long tarvo_multi_add_int(int bufferID, byte[] name);
    [DllImport("libtarvo-0")] static extern int tarvo_multi_get_int(out int value, int bufferID, UIntPtr datarefID);
    [DllImport("libtarvo-0")] static extern int tarvo_get_last_error(int connectionID, out int subCode);

    const string Name = "sim/aircraft/engine/acf_num_engines";

    static byte[] Z(string text) => Encoding.UTF8.GetBytes(text + "\0");

    static void Expect(bool ok, string what)
    {
        if (!ok)
            throw new InvalidOperationException(what + " failed");
    }

    // Median over rounds of the nanoseconds per call.
    static double Median(List<double> xs)
    {
        xs.Sort();
        return xs[xs.Count / 2];
    }

    static void Measure(string label, int rounds, int calls, Action binding, Action direct, List<string> json)
    {
        var a = new List<double>();
        var b = new List<double>();
        for (int i = 0; i < 3; i++)
        {
            binding();
            direct();
        }
        var clock = new Stopwatch();
        for (int r = 0; r < rounds; r++)
        {
            clock.Restart();
            for (int i = 0; i < calls; i++)
                binding();
            a.Add(clock.Elapsed.TotalMilliseconds * 1e6 / calls);
            clock.Restart();
            for (int i = 0; i < calls; i++)
                direct();
            b.Add(clock.Elapsed.TotalMilliseconds * 1e6 / calls);
        }
        double ma = Median(a), mb = Median(b);
        Console.WriteLine(string.Format("{0,-28} {1,12:F0} {2,12:F0} {3,12:F0}", label, ma, mb, ma - mb));
        var c = System.Globalization.CultureInfo.InvariantCulture;
        json.Add("    {\"case\": \"" + label + "\", \"binding_ns\": " + ma.ToString("F1", c) +
                 ", \"direct_ns\": " + mb.ToString("F1", c) + ", \"overhead_ns\": " + (ma - mb).ToString("F1", c) + "}");
    }

    static int Main(string[] args)
    {
        string channel = null, jsonPath = null;
        int iterations = 20000;
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            if (args[i] == "--channel") channel = args[i + 1];
            else if (args[i] == "--iterations") iterations = int.Parse(args[i + 1]);
            else if (args[i] == "--json") jsonPath = args[i + 1];
        }
        if (channel == null)
        {
            Console.Error.WriteLine("usage: tarvo-dotnet-bench.exe --channel NAME [--iterations N] [--json PATH]");
            return 2;
        }

        var json = new List<string>();
        using (Connection xp = Connection.Local(channel))
        {
            int raw = tarvo_connect_local(Z(channel));
            Expect(raw >= 0, "tarvo_connect_local");
            byte[] name = Z(Name);
            Console.WriteLine(string.Format("{0,-28} {1,12} {2,12} {3,12}", "ns per call", "C#", "flat", "difference"));

            int rounds = 21;
            Measure("GetInt (round trip)", rounds, Math.Max(1, iterations / rounds),
                    () => xp.GetInt(Name),
                    () => Expect(tarvo_get_int(out int v, raw, name) == 0, "tarvo_get_int"), json);

            Getter batch = xp.CreateGetter();
            IntEntry entry = batch.AddInt(Name);
            int rawBatch = tarvo_multi_create_getter(raw);
            Expect(tarvo_multi_add_int(rawBatch, name) == 0, "tarvo_multi_add_int");
            int many = iterations * 50;
            Measure("IntEntry.Value (no traffic)", rounds, Math.Max(1, many / rounds),
                    () => { int v = entry.Value; },
                    () => Expect(tarvo_multi_get_int(out int v, rawBatch, UIntPtr.Zero) == 0, "tarvo_multi_get_int"), json);
            // The transition alone: a call that returns at once, against an empty delegate.
            Measure("P/Invoke transition", rounds, Math.Max(1, many / rounds),
                    () => tarvo_get_last_error(-1, out int s),
                    () => { }, json);
            tarvo_destroy(raw);
        }
        if (jsonPath != null)
            File.WriteAllText(jsonPath, "{\n  \"runtime\": \"mono\",\n  \"cases\": [\n" + string.Join(",\n", json) + "\n  ]\n}\n");
        return 0;
    }
}
