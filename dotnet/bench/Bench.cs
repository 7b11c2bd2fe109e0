// What the C# binding costs per call over the same flat call from C, in one
// run against one stand-in: Connection.GetInt (a round trip) beside
// tarvo_get_int in tarvo-bench-flat, a C program of its own; both take turns
// in blocks, so that a busy moment of the machine falls on both alike.
// Besides, what makes no traffic, where the binding's own cost shows: an
// entry's Value against tarvo_multi_get_int declared directly, and the
// transition alone, by DllImport and by LibraryImport. Each median is over
// rounds * block calls.
//
//   tarvo-dotnet-bench --channel NAME --flat PATH [--rounds N] [--block N] [--json PATH]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using Tarvo;

static unsafe partial class Bench
{
    // The flat functions, declared here again: what a caller without the
    // binding would write, in both forms the runtime offers.
    [DllImport("libtarvo-0")] static extern int tarvo_connect_local(byte* channelName);
    [DllImport("libtarvo-0")] static extern int tarvo_get_int(int* value, int connectionID, byte* name);
    [DllImport("libtarvo-0")] static extern int tarvo_destroy(int connectionID);
    [DllImport("libtarvo-0")] static extern int tarvo_multi_create_getter(int connectionID);
    [DllImport("libtarvo-0")] static extern long tarvo_multi_add_int(int bufferID, byte* name);
    [DllImport("libtarvo-0")] static extern int tarvo_multi_get_int(int* value, int bufferID, UIntPtr datarefID);
    [DllImport("libtarvo-0")] static extern int tarvo_get_last_error(int connectionID, int* subCode);
    [LibraryImport("libtarvo-0", EntryPoint = "tarvo_get_last_error")]
    private static partial int tarvo_get_last_error_generated(int connectionID, int* subCode);

    const string IntName = "sim/aircraft/engine/acf_num_engines";
    const string FloatName = "sim/cockpit/autopilot/altitude";

    static readonly List<string> Json = new List<string>();

    static byte[] Z(string text) => Encoding.UTF8.GetBytes(text + "\0");

    static void Expect(bool ok, string what)
    {
        if (!ok)
            throw new InvalidOperationException(what + " failed");
    }

    static double Median(List<double> xs)
    {
        xs.Sort();
        return xs.Count % 2 == 1 ? xs[xs.Count / 2] : (xs[xs.Count / 2 - 1] + xs[xs.Count / 2]) / 2;
    }

    static double Percentile99(List<double> xs)
    {
        xs.Sort();
        return xs[Math.Min(xs.Count - 1, (int)(xs.Count * 0.99))];
    }

    // Each call timed on its own, in nanoseconds.
    static List<double> Timed(int calls, Action call)
    {
        var times = new List<double>(calls);
        double tick = 1e9 / Stopwatch.Frequency;
        for (int i = 0; i < calls; i++)
        {
            long start = Stopwatch.GetTimestamp();
            call();
            times.Add((Stopwatch.GetTimestamp() - start) * tick);
        }
        return times;
    }

    static void Row(string label, string other, List<double> binding, List<double> direct)
    {
        int samples = binding.Count;
        double a = Median(binding), b = Median(direct);
        double a99 = Percentile99(binding), b99 = Percentile99(direct);
        Console.WriteLine(string.Format(CultureInfo.InvariantCulture, "{0,-34} {1,10:F0} {2,10:F0} {3,10:F0} {4,10:F0} {5,10:F0}",
                                        label, a, b, a - b, a99, b99));
        var c = CultureInfo.InvariantCulture;
        Json.Add("    {\"case\": \"" + label + "\", \"against\": \"" + other + "\", \"binding_median_ns\": " + a.ToString("F1", c) +
                 ", \"direct_median_ns\": " + b.ToString("F1", c) + ", \"difference_ns\": " + (a - b).ToString("F1", c) +
                 ", \"binding_p99_ns\": " + a99.ToString("F1", c) + ", \"direct_p99_ns\": " + b99.ToString("F1", c) +
                 ", \"samples\": " + samples + "}");
    }

    // Both sides in turns of one block each, after a block each to warm up.
    static void Alternate(string label, string other, int rounds, int block, Func<int, List<double>> binding,
                          Func<int, List<double>> direct)
    {
        binding(block);
        direct(block);
        var a = new List<double>();
        var b = new List<double>();
        for (int r = 0; r < rounds; r++)
        {
            a.AddRange(binding(block));
            b.AddRange(direct(block));
        }
        Row(label, other, a, b);
    }

    static int Main(string[] args)
    {
        // The library the binding loads, from beside the program.
        NativeLibrary.SetDllImportResolver(typeof(Bench).Assembly, (name, assembly, path) =>
            NativeLibrary.Load(Path.Combine(AppContext.BaseDirectory,
                                            OperatingSystem.IsWindows() ? "libtarvo-0.dll" : "libtarvo-0.so.0")));
        string? channel = null, flat = null, jsonPath = null;
        int rounds = 100, block = 100;
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            switch (args[i])
            {
                case "--channel": channel = args[i + 1]; break;
                case "--flat": flat = args[i + 1]; break;
                case "--rounds": rounds = int.Parse(args[i + 1], CultureInfo.InvariantCulture); break;
                case "--block": block = int.Parse(args[i + 1], CultureInfo.InvariantCulture); break;
                case "--json": jsonPath = args[i + 1]; break;
                default: channel = null; i = args.Length; break;
            }
        }
        if (channel == null || flat == null)
        {
            Console.Error.WriteLine("usage: tarvo-dotnet-bench --channel NAME --flat PATH [--rounds N] [--block N] [--json PATH]");
            return 2;
        }

        Console.WriteLine(string.Format("{0,-34} {1,10} {2,10} {3,10} {4,10} {5,10}",
                                        "ns per call (median)", "C#", "direct", "difference", "C# p99", "direct p99"));
        using (Connection xp = Connection.Local(channel))
        {
            // The C side: its own process and connection to the same stand-in.
            var start = new ProcessStartInfo(flat)
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            foreach (string arg in new[] { "--channel", channel, IntName, FloatName })
                start.ArgumentList.Add(arg);
            using (Process c = Process.Start(start)!)
            {
                List<double> FromC(int n)
                {
                    c.StandardInput.WriteLine("get_int " + n);
                    c.StandardInput.Flush();
                    string line = c.StandardOutput.ReadLine() ?? throw new InvalidOperationException("tarvo-bench-flat stopped");
                    return line.Split(' ', StringSplitOptions.RemoveEmptyEntries)
                               .Select(x => double.Parse(x, CultureInfo.InvariantCulture)).ToList();
                }
                Alternate("GetInt (round trip)", "tarvo_get_int from C", rounds, block,
                          n => Timed(n, () => xp.GetInt(IntName)), FromC);
                c.StandardInput.WriteLine("quit");
                c.StandardInput.Close();
                c.WaitForExit();
            }

            // The same round trip through a declaration of our own: what is
            // the binding's, and what the runtime's.
            byte[] channelName = Z(channel), name = Z(IntName);
            int raw, rawBatch;
            fixed (byte* p = channelName)
                raw = tarvo_connect_local(p);
            Expect(raw >= 0, "tarvo_connect_local");
            Alternate("GetInt (round trip)", "tarvo_get_int by DllImport", rounds, block,
                      n => Timed(n, () => xp.GetInt(IntName)),
                      n => Timed(n, () =>
                      {
                          int v;
                          fixed (byte* p = name)
                              Expect(tarvo_get_int(&v, raw, p) == 0, "tarvo_get_int");
                      }));

            // The same on two connections of the binding: how finely this
            // machine measures a round trip at all.
            using (Connection again = Connection.Local(channel))
                Alternate("GetInt (round trip)", "GetInt on a second connection", rounds, block,
                          n => Timed(n, () => xp.GetInt(IntName)), n => Timed(n, () => again.GetInt(IntName)));

            // No traffic: the binding against the flat functions declared here.
            rawBatch = tarvo_multi_create_getter(raw);
            fixed (byte* p = name)
                Expect(tarvo_multi_add_int(rawBatch, p) == 0, "tarvo_multi_add_int");
            using (Getter batch = xp.CreateGetter())
            {
                IntEntry entry = batch.AddInt(IntName);
                int many = block * 50;
                Alternate("IntEntry.Value (no traffic)", "tarvo_multi_get_int by DllImport", rounds, many,
                          n => Timed(n, () => { int v = entry.Value; }),
                          n => Timed(n, () => { int v; Expect(tarvo_multi_get_int(&v, rawBatch, UIntPtr.Zero) == 0, "get"); }));
                Alternate("transition by DllImport", "by LibraryImport", rounds, many,
                          n => Timed(n, () => tarvo_get_last_error(-1, null)),
                          n => Timed(n, () => tarvo_get_last_error_generated(-1, null)));
                Alternate("transition by DllImport", "an empty delegate", rounds, many,
                          n => Timed(n, () => tarvo_get_last_error(-1, null)),
                          n => Timed(n, () => { }));
            }
            tarvo_destroy(raw);
        }
        if (jsonPath != null)
            File.WriteAllText(jsonPath, "{\n  \"runtime\": \".NET " + Environment.Version + "\",\n  \"cases\": [\n" +
                                        string.Join(",\n", Json) + "\n  ]\n}\n");
        return 0;
    }
}
