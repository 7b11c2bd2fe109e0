using System;
using System.Collections.Concurrent;
using System.Diagnostics;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using Xunit;

namespace Tarvo.Tests
{
    // tarvo-sim in a process of its own, on a free port and a channel of its
    // own name, told what to do and read through its console.
    public sealed class StandIn : IDisposable
    {
        private static int serial;
        private Process? process;
        private BlockingCollection<string>? lines;
        private readonly bool ownDatarefs;

        // ownDatarefs: the tests' datarefs.json instead of the stand-in's own store.
        public StandIn(bool ownDatarefs = true)
        {
            this.ownDatarefs = ownDatarefs;
            Channel = UniqueChannel();
            Situations = Path.Combine(Path.GetTempPath(), Channel + "-situations");
            Directory.CreateDirectory(Situations);
            Start();
        }

        public string Channel { get; }
        public string Situations { get; }
        public int Port { get; private set; }

        public static string UniqueChannel() =>
            "tarvo-cs-" + Process.GetCurrentProcess().Id + "-" + Interlocked.Increment(ref serial);

        public void Start()
        {
            string? sim = Environment.GetEnvironmentVariable("TARVO_SIM");
            if (sim == null)
                throw new InvalidOperationException("TARVO_SIM names the stand-in");
            string args = "--port " + Port + " --channel " + Channel + " --situations " + Situations;
            if (ownDatarefs)
                args += " --datarefs " + Path.Combine(AppContext.BaseDirectory, "datarefs.json");
            var start = new ProcessStartInfo(sim, args)
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            var seen = new BlockingCollection<string>();
            process = new Process { StartInfo = start };
            process.OutputDataReceived += (s, e) => { if (e.Data != null) seen.Add(e.Data); };
            process.ErrorDataReceived += (s, e) => { if (e.Data != null) seen.Add(e.Data); };
            process.Start();
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
            lines = seen;
            string first = Expect("serving");
            Port = int.Parse(Regex.Match(first, @"127\.0\.0\.1:(\d+)").Groups[1].Value);
        }

        // The next line of output that holds text.
        public string Expect(string text)
        {
            while (true)
            {
                if (!lines!.TryTake(out string? line, TimeSpan.FromSeconds(10)))
                    throw new TimeoutException("tarvo-sim said no " + text);
                if (line.Contains(text))
                    return line;
            }
        }

        public void Say(string line)
        {
            process!.StandardInput.WriteLine(line);
            process.StandardInput.Flush();
        }

        // What the stand-in's store holds: the text after '='.
        public string Value(string name, int index = 0)
        {
            Say("get " + name + " " + index);
            string line = Expect(name + "[" + index + "]");
            return line.Substring(line.IndexOf(" = ", StringComparison.Ordinal) + 3);
        }

        // The same as a number.
        public double Number(string name, int index = 0) =>
            double.Parse(Value(name, index), System.Globalization.CultureInfo.InvariantCulture);

        public void Stop()
        {
            if (process == null)
                return;
            if (!process.HasExited)
            {
                Say("quit");
                if (!process.WaitForExit(10000))
                    process.Kill();
            }
            process.WaitForExit();
            process.Dispose();
            process = null;
        }

        // Stops and starts again on the same port and channel.
        public void Restart()
        {
            Stop();
            Start();
        }

        public void Dispose()
        {
            Stop();
            try
            {
                Directory.Delete(Situations, true);
            }
            catch (IOException)
            {
            }
        }
    }

    // The flat interface's own view of handles, to see what the binding left.
    internal static unsafe class Flat
    {
        // The library the binding loads, found as the binding finds it.
        [ModuleInitializer]
        internal static void FindTheLibrary() =>
            NativeLibrary.SetDllImportResolver(typeof(Flat).Assembly,
                (name, _, path) => Loader.Resolve(name, typeof(Connection).Assembly, path));

        [DllImport(Native.Library)] private static extern int tarvo_get_last_error(int connectionID, int* subCode);
        [DllImport(Native.Library)] private static extern int tarvo_multi_finalize(int bufferID);

        internal static bool ConnectionExists(int handle)
        {
            using (Native.Enter())
                return tarvo_get_last_error(handle, null) >= 0;
        }

        internal static bool BatchExists(int handle)
        {
            using (Native.Enter())
                return tarvo_multi_finalize(handle) >= 0;
        }
    }

    // A stand-in and a connection to it over the local channel, new for each test.
    public abstract class WithStandIn : IDisposable
    {
        protected readonly StandIn Sim;
        protected readonly Connection Xp;

        protected WithStandIn()
        {
            Sim = new StandIn();
            Xp = Connection.Local(Sim.Channel);
        }

        public void Dispose()
        {
            Xp.Dispose();
            Sim.Dispose();
        }
    }
}
