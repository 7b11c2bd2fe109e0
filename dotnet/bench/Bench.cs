// What the C# binding costs per call over the same flat call from C, in one
// process on one connection to the stand-in: Connection.GetInt beside
// bench_get_int of the benchmark's C module (bench/flat_calls.c, loaded
// here), which calls tarvo_get_int on the binding's own connection and
// times each call with CLOCK_MONOTONIC; the C# side times each call with
// Stopwatch (the same clock on Linux). Only the binding differs.
//
// The round trips go in pairs, one call per side in a fresh order each
// round: how long a round trip takes depends on how long the caller paused
// before it (the processors' idle and wake-up paths), and a side timed in a
// block of its own calls, back to back, pauses as that side does; one
// block-mode row shows how much that changes. Each C# side has its own
// timing loop (a generic over a struct), so that the runtime's
// profile-guided inlining of one shared loop cannot favour one side.
//
// Each case runs in repetitions of rounds pairs. Reported: each side's
// median over all its calls, the difference of the medians (median and
// least–greatest over the repetitions; the figure the goal is judged by)
// and the median of the per-pair differences (with its quartiles). Besides
// the round trip, what makes no traffic, where the binding's own cost
// shows: an entry's Value against tarvo_multi_get_int declared here, the
// transition alone, and the pieces of a call (the lock, the name's
// encoding), in blocks of many calls.
//
//   tarvo-dotnet-bench --channel NAME --flat MODULE [--repetitions N] [--rounds N] [--block N]
//                      [--warmup SECONDS] [--cpus CLIENT,STANDIN] [--json PATH]
//
// --block is the calls per side and turn of the round trips (1: pairs);
// --warmup is the least time every case runs unrecorded first (0.5 s),
// until a whole pass compiles nothing more; --cpus only records where the
// caller pinned the two processes.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime;
using System.Runtime.InteropServices;
using System.Linq;
using System.Text.Json;
using System.Text.Json.Nodes;
using Tarvo;

static unsafe partial class Bench
{
    // The flat functions, declared here again: what a caller without the
    // binding would write, in both forms the runtime offers.
    [DllImport("libtarvo-0")] static extern int tarvo_get_int(int* value, int connectionID, byte* name);
    [DllImport("libtarvo-0")] static extern int tarvo_multi_get_int(int* value, int bufferID, UIntPtr datarefID);
    [DllImport("libtarvo-0")] static extern int tarvo_get_last_error(int connectionID, int* subCode);
    [LibraryImport("libtarvo-0", EntryPoint = "tarvo_get_last_error")]
    private static partial int tarvo_get_last_error_generated(int connectionID, int* subCode);

    const string IntName = "sim/aircraft/engine/acf_num_engines";

    static readonly CultureInfo C = CultureInfo.InvariantCulture;
    static readonly List<Dictionary<string, object>> Cases = new List<Dictionary<string, object>>();
    static readonly Random Order = new Random();
    static readonly double Tick = 1e9 / Stopwatch.Frequency;
    static TimeSpan WarmUp = TimeSpan.FromSeconds(0.5);
    static int WarmUpPasses;

    // One side of a comparison: n calls, each one's nanoseconds into times.
    delegate void Side(int n, long[] times);

    static void Expect(bool ok, string what)
    {
        if (!ok)
            throw new InvalidOperationException(what + " failed");
    }

    static double Median(List<double> xs) => Quantile(xs, 0.5);

    // Linear between the neighbouring order statistics.
    static double Quantile(List<double> xs, double q)
    {
        xs.Sort();
        double at = q * (xs.Count - 1);
        int below = (int)Math.Floor(at);
        int above = Math.Min(below + 1, xs.Count - 1);
        return xs[below] + (at - below) * (xs[above] - xs[below]);
    }

    static double Median(long[] xs, int n)
    {
        Array.Sort(xs, 0, n);
        return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2.0;
    }

    static double Percentile99(List<double> xs)
    {
        xs.Sort();
        return xs[Math.Min(xs.Count - 1, (int)(xs.Count * 0.99))];
    }

    // A C# side's call, as a struct: Timed<T> is then compiled for each
    // side on its own.
    interface ICall
    {
        void Run();
    }

    // The C# side's calls timed as the C module times its own.
    static Side Timed<T>(T call) where T : struct, ICall => (n, times) =>
    {
        for (int i = 0; i < n; i++)
        {
            long start = Stopwatch.GetTimestamp();
            call.Run();
            times[i] = (long)((Stopwatch.GetTimestamp() - start) * Tick);
        }
    };

    struct GetIntCall : ICall
    {
        public Connection Xp;
        public void Run() => Xp.GetInt(IntName);
    }

    // The same call declared here: what a caller without the binding writes.
    struct DirectCall : ICall
    {
        public int Id;
        public byte[] Name;
        public void Run()
        {
            int v;
            fixed (byte* p = Name)
                Expect(tarvo_get_int(&v, Id, p) == 0, "tarvo_get_int");
        }
    }

    struct ValueCall : ICall
    {
        public IntEntry Entry;
        public void Run()
        {
            int v = Entry.Value;
        }
    }

    struct MultiCall : ICall
    {
        public int Buffer;
        public void Run()
        {
            int v;
            Expect(tarvo_multi_get_int(&v, Buffer, UIntPtr.Zero) == 0, "tarvo_multi_get_int");
        }
    }

    struct DllImportTransition : ICall
    {
        public void Run() => tarvo_get_last_error(-1, null);
    }

    struct LibraryImportTransition : ICall
    {
        public void Run() => tarvo_get_last_error_generated(-1, null);
    }

    struct Nothing : ICall
    {
        public void Run() { }
    }

    struct LockTurn : ICall
    {
        public void Run()
        {
            using (Native.Enter()) { }
        }
    }

    // The same string each time, or in turn two equal ones.
    struct Encoding : ICall
    {
        public string[] Names;
        public int Turn;
        public void Run()
        {
            using (Native.Enter())
                Utf8.Name.Encode(Names[Turn ^= Names.Length - 1], "name");
        }
    }

    // The binding (first side) against a reference (second side).
    static void Compare(string label, string against, int repetitions, int rounds, int block, Side binding,
                        Side reference, bool record)
    {
        Side[] sides = { binding, reference };
        var times = new long[block];
        var all = new[] { new List<double>(), new List<double>() };
        var blockDifferences = new List<double>();
        var repetitionDifferences = new List<double>();
        // The case's own code and data into the caches, and the machine
        // into the rhythm of its calls.
        var warm = Stopwatch.StartNew();
        while (record && warm.Elapsed < WarmUp)
            foreach (Side side in sides)
                side(block, times);
        for (int r = 0; r < repetitions; r++)
        {
            var these = new[] { new List<double>(), new List<double>() };
            for (int round = 0; round < rounds; round++)
            {
                int first = Order.Next(2);
                var medians = new double[2];
                for (int k = 0; k < 2; k++)
                {
                    int s = (first + k) % 2;
                    sides[s](block, times);
                    for (int i = 0; i < block; i++)
                        these[s].Add(times[i]);
                    medians[s] = Median(times, block);
                }
                blockDifferences.Add(medians[0] - medians[1]);
            }
            repetitionDifferences.Add(Median(these[0]) - Median(these[1]));
            all[0].AddRange(these[0]);
            all[1].AddRange(these[1]);
        }
        if (!record)
            return;
        double a = Median(all[0]), b = Median(all[1]);
        double d = Median(repetitionDifferences), dMin = Quantile(repetitionDifferences, 0),
               dMax = Quantile(repetitionDifferences, 1);
        double blockMedian = Median(blockDifferences), q1 = Quantile(blockDifferences, 0.25),
               q3 = Quantile(blockDifferences, 0.75);
        double a99 = Percentile99(all[0]), b99 = Percentile99(all[1]);
        Console.WriteLine(string.Format(C, "{0,-34} {1,-34} {2,9:F0} {3,9:F0} {4,8:F0} [{5:F0}..{6:F0}] {7,8:F0} [{8:F0}..{9:F0}]",
                                        label, against, a, b, d, dMin, dMax, blockMedian, q1, q3));
        double R(double x) => Math.Round(x, 1);
        Cases.Add(new Dictionary<string, object>
        {
            ["case"] = label, ["against"] = against, ["binding_median_ns"] = R(a), ["reference_median_ns"] = R(b),
            ["difference_ns"] = R(d), ["difference_min_ns"] = R(dMin), ["difference_max_ns"] = R(dMax),
            ["block_difference_median_ns"] = R(blockMedian), ["block_difference_q1_ns"] = R(q1),
            ["block_difference_q3_ns"] = R(q3), ["binding_p99_ns"] = R(a99), ["reference_p99_ns"] = R(b99),
            ["calls"] = all[0].Count, ["block"] = block,
        });
    }

    // The same run in processes one after another, each with its own
    // placement of code and data in memory, which moves a case's figures by
    // more than the repetitions within one process do: each process's
    // figures, and per case the median over the processes (least and
    // greatest process for the difference).
    static int InProcesses(string[] args, int processes, string? jsonPath)
    {
        var runs = new List<JsonNode>();
        for (int k = 0; k < processes; k++)
        {
            string part = Path.GetTempFileName();
            var start = new ProcessStartInfo(Environment.ProcessPath!);
            for (int i = 0; i + 1 < args.Length; i += 2)
            {
                if (args[i] == "--json" || args[i] == "--processes")
                    continue;
                start.ArgumentList.Add(args[i]);
                start.ArgumentList.Add(args[i + 1]);
            }
            foreach (string a in new[] { "--processes", "1", "--json", part })
                start.ArgumentList.Add(a);
            Console.WriteLine("-- process " + (k + 1) + " of " + processes);
            using (Process child = Process.Start(start)!)
            {
                child.WaitForExit();
                if (child.ExitCode != 0)
                    return child.ExitCode;
            }
            runs.Add(JsonNode.Parse(File.ReadAllText(part))!);
            File.Delete(part);
        }
        double Of(JsonNode run, int c, string key) => run["cases"]![c]![key]!.GetValue<double>();
        var cases = new List<Dictionary<string, object>>();
        Console.WriteLine(string.Format(C, "{0,-34} {1,-34} {2,9} [least..greatest process]", "ns per call", "against",
                                        "C# - ref, median of the processes"));
        for (int c = 0; c < runs[0]["cases"]!.AsArray().Count; c++)
        {
            JsonNode first = runs[0]["cases"]![c]!;
            var row = new Dictionary<string, object>
            {
                ["case"] = first["case"]!.GetValue<string>(), ["against"] = first["against"]!.GetValue<string>(),
                ["block"] = first["block"]!.GetValue<int>(),
            };
            foreach (string key in new[] { "binding_median_ns", "reference_median_ns", "difference_ns",
                                           "block_difference_median_ns", "block_difference_q1_ns",
                                           "block_difference_q3_ns", "binding_p99_ns", "reference_p99_ns" })
                row[key] = Math.Round(Median(runs.Select(r => Of(r, c, key)).ToList()), 1);
            var differences = runs.Select(r => Of(r, c, "difference_ns")).ToList();
            row["difference_min_ns"] = differences.Min();
            row["difference_max_ns"] = differences.Max();
            row["calls"] = runs.Sum(r => (int)Of(r, c, "calls"));
            row["processes"] = runs.Select(r => new Dictionary<string, object>
            {
                ["difference_ns"] = Of(r, c, "difference_ns"), ["difference_min_ns"] = Of(r, c, "difference_min_ns"),
                ["difference_max_ns"] = Of(r, c, "difference_max_ns"),
                ["block_difference_median_ns"] = Of(r, c, "block_difference_median_ns"),
            }).ToList();
            cases.Add(row);
            Console.WriteLine(string.Format(C, "{0,-34} {1,-34} {2,9:F0} [{3:F0}..{4:F0}]", row["case"], row["against"],
                                            row["difference_ns"], differences.Min(), differences.Max()));
        }
        if (jsonPath != null)
        {
            JsonObject doc = runs[0].AsObject();
            doc["processes"] = processes;
            doc["warmup_passes"] = new JsonArray(runs.Select(r => (JsonNode?)r["warmup_passes"]!.GetValue<int>()).ToArray());
            doc["cases"] = JsonSerializer.SerializeToNode(cases);
            var sorted = new JsonObject();
            foreach (var key in doc.Select(p => p.Key).OrderBy(k => k, StringComparer.Ordinal).ToList())
            {
                JsonNode? value = doc[key];
                doc.Remove(key);
                sorted[key] = value;
            }
            File.WriteAllText(jsonPath, sorted.ToJsonString(new JsonSerializerOptions { WriteIndented = true }) + "\n");
        }
        return 0;
    }

    static int Main(string[] args)
    {
        // The library the binding loads, from beside the program.
        NativeLibrary.SetDllImportResolver(typeof(Bench).Assembly, (name, assembly, path) =>
            NativeLibrary.Load(Path.Combine(AppContext.BaseDirectory,
                                            OperatingSystem.IsWindows() ? "libtarvo-0.dll" : "libtarvo-0.so.0")));
        string? channel = null, flat = null, jsonPath = null, cpus = null;
        int repetitions = 5, rounds = 2000, block = 1, processes = 5;
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            switch (args[i])
            {
                case "--channel": channel = args[i + 1]; break;
                case "--flat": flat = args[i + 1]; break;
                case "--repetitions": repetitions = int.Parse(args[i + 1], C); break;
                case "--rounds": rounds = int.Parse(args[i + 1], C); break;
                case "--block": block = int.Parse(args[i + 1], C); break;
                case "--json": jsonPath = args[i + 1]; break;
                case "--processes": processes = int.Parse(args[i + 1], C); break;
                case "--cpus": cpus = args[i + 1]; break;
                case "--warmup": WarmUp = TimeSpan.FromSeconds(double.Parse(args[i + 1], C)); break;
                default: channel = null; i = args.Length; break;
            }
        }
        if (channel == null || flat == null || repetitions < 1 || rounds < 1 || block < 1 || processes < 1)
        {
            Console.Error.WriteLine("usage: tarvo-dotnet-bench --channel NAME --flat MODULE [--processes N] " +
                                    "[--repetitions N] [--rounds N] [--block N] [--warmup SECONDS] " +
                                    "[--cpus CLIENT,STANDIN] [--json PATH]");
            return 2;
        }
        if (processes > 1)
            return InProcesses(args, processes, jsonPath);

        byte[] name = System.Text.Encoding.UTF8.GetBytes(IntName + "\0");
        // Without traffic, blocks as long as a round trip's turn or more, as
        // many calls in all as the round trips make, at least.
        const int many = 1000, blockRow = 20;
        int fewer = Math.Max(1, rounds * block / many);
        using (Connection xp = Connection.Local(channel))
        {
            int id = xp.Handle;
            // Loaded once the binding has loaded libtarvo-0, so that the
            // module's dependency on it (by its SONAME) is that same library,
            // with the same tables of connections, not a second copy.
            var benchGetInt = (delegate* unmanaged<int, byte*, nint, long*, int>)
                NativeLibrary.GetExport(NativeLibrary.Load(flat), "bench_get_int");
            Side fromC = (n, times) =>
            {
                fixed (byte* p = name)
                fixed (long* t = times)
                    Expect(benchGetInt(id, p, n, t) == 0, "bench_get_int");
            };
            Side getInt = Timed(new GetIntCall { Xp = xp });
            var cases = new List<(string Label, string Against, int Block, int Rounds, Side Binding, Side Reference)>();
            cases.Add(("GetInt (round trip)", "tarvo_get_int from C", block, rounds, getInt, fromC));
            // The same C calls on both sides: how finely this machine tells
            // two round trips apart at all.
            cases.Add(("tarvo_get_int from C", "itself", block, rounds, fromC, fromC));
            // The same C call, one at a time, timed by the C# side around the
            // transition: what timing it from C# adds, binding or not.
            cases.Add(("tarvo_get_int from C, timed in C#", "tarvo_get_int from C", block, rounds, (n, times) =>
            {
                long own;
                fixed (byte* p = name)
                    for (int i = 0; i < n; i++)
                    {
                        long start = Stopwatch.GetTimestamp();
                        Expect(benchGetInt(id, p, 1, &own) == 0, "bench_get_int");
                        times[i] = (long)((Stopwatch.GetTimestamp() - start) * Tick);
                    }
            }, fromC));
            // What is the binding's, and what the runtime's: the same call
            // declared here, against C and against the binding.
            Side direct = Timed(new DirectCall { Id = id, Name = name });
            cases.Add(("tarvo_get_int by DllImport", "tarvo_get_int from C", block, rounds, direct, fromC));
            cases.Add(("GetInt (round trip)", "tarvo_get_int by DllImport", block, rounds, getInt, direct));
            // Each side in blocks of its own calls, back to back: the C
            // side's calls then follow each other sooner than the C# side's.
            cases.Add(("GetInt (round trip, in blocks)", "tarvo_get_int from C", blockRow,
                       Math.Max(1, rounds * block / blockRow), getInt, fromC));

            // No traffic: the binding against the flat functions declared here.
            using Getter batch = xp.CreateGetter();
            IntEntry entry = batch.AddInt(IntName);
            Side nothing = Timed(new Nothing());
            Side dllImport = Timed(new DllImportTransition());
            cases.Add(("IntEntry.Value (no traffic)", "tarvo_multi_get_int by DllImport", many, fewer,
                       Timed(new ValueCall { Entry = entry }), Timed(new MultiCall { Buffer = batch.Handle })));
            cases.Add(("transition by DllImport", "by LibraryImport", many, fewer, dllImport,
                       Timed(new LibraryImportTransition())));
            cases.Add(("transition by DllImport", "an empty call", many, fewer, dllImport, nothing));

            // The pieces of a binding's call, each against nothing.
            Side lockAlone = Timed(new LockTurn());
            cases.Add(("the lock's turn", "an empty call", many, fewer, lockAlone, nothing));
            cases.Add(("a name's encoding (the same string)", "the lock's turn", many, fewer,
                       Timed(new Encoding { Names = new[] { IntName } }), lockAlone));
            string[] equal = { IntName, string.Concat("sim/aircraft/engine/", "acf_num_engines") };
            cases.Add(("a name's encoding (an equal string)", "the lock's turn", many, fewer,
                       Timed(new Encoding { Names = equal }), lockAlone));

            // Passes of every case, unrecorded, until one whole pass has
            // compiled nothing: the runtime compiles hot code again in its
            // final tier on a background thread, here on the client's own
            // processor, and a case timed meanwhile pays for that.
            var warming = Stopwatch.StartNew();
            long compiled;
            do
            {
                compiled = JitInfo.GetCompiledMethodCount();
                WarmUpPasses++;
                foreach (var c in cases)
                    Compare(c.Label, c.Against, 1, Math.Max(1, 200 / c.Block), c.Block, c.Binding, c.Reference, false);
            } while ((JitInfo.GetCompiledMethodCount() != compiled || warming.Elapsed < WarmUp) && WarmUpPasses < 1000);
            Console.WriteLine(string.Format(C, "{0,-34} {1,-34} {2,9} {3,9} {4,8} [least..greatest] {5,8} [quartiles]",
                                            "ns per call (median)", "against", "C#", "reference", "C# - ref", "per turn"));
            foreach (var c in cases)
                Compare(c.Label, c.Against, repetitions, c.Rounds, c.Block, c.Binding, c.Reference, true);
        }
        if (jsonPath != null)
        {
            var doc = new Dictionary<string, object>
            {
                ["runtime"] = ".NET " + Environment.Version, ["repetitions"] = repetitions, ["rounds"] = rounds,
                ["block"] = block, ["no_traffic_block"] = many, ["warmup_passes"] = WarmUpPasses, ["cases"] = Cases,
            };
            if (cpus != null)
            {
                string[] both = cpus.Split(',');
                doc["client_cpu"] = both[0];
                doc["server_cpu"] = both.Length > 1 ? both[1] : both[0];
            }
            File.WriteAllText(jsonPath, JsonSerializer.Serialize(doc, new JsonSerializerOptions { WriteIndented = true }) + "\n");
        }
        return 0;
    }
}
