// The C# binding (the Tarvo package) in one page: connect, read and write
// single datarefs, read a batch again and again, write a batch, and handle
// failures.
//   DotnetExample                  the local channel "tarvo" (\\.\pipe\tarvo on Windows)
//   DotnetExample --channel NAME   another local channel
//   DotnetExample HOST [PORT]      TCP, port 22610 unless given
using System;
using System.Reflection;
using System.Threading;
using Tarvo;

static class DotnetExample
{
    const string Usage =
        "usage: DotnetExample [--channel NAME | HOST [PORT]]\n" +
        "       DotnetExample --help | --version\n" +
        "Connects to the local channel \"tarvo\" (\\\\.\\pipe\\tarvo on Windows), to the\n" +
        "channel NAME, or over TCP to HOST, port 22610 unless PORT is given.\n";

    // Connecting waits at most this long, and so does every later wait for
    // the simulator.
    static readonly TimeSpan Limit = TimeSpan.FromSeconds(5);

    // Where the command line says; null for one that makes no sense.
    static Connection? Open(string[] args)
    {
        if (args.Length == 0)
            return Connection.Local(timeout: Limit);
        if (args[0].StartsWith("-", StringComparison.Ordinal))
            return args.Length == 2 && args[0] == "--channel" && args[1].Length > 0
                ? Connection.Local(args[1], Limit) : null;
        if (args.Length > 2)
            return null;
        int port = Connection.DefaultPort;
        if (args.Length == 2 && (!int.TryParse(args[1], out port) || port < 1 || port > 65535))
            return null;
        return Connection.Tcp(args[0], port, Limit);
    }

    static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "--help")
        {
            Console.Write(Usage);
            return 0;
        }
        if (args.Length == 1 && args[0] == "--version")
        {
            Console.WriteLine("DotnetExample (tarvo " + typeof(Connection).Assembly.GetName().Version!.ToString(3) + ")");
            return 0;
        }
        Connection? xp;
        try
        {
            xp = Open(args);
        }
        catch (TarvoIOException e)
        {
            // e.OSErrorCode is the system's: ECONNREFUSED when nothing
            // serves the channel or port, ETIMEDOUT when the limit ran out.
            Console.Error.WriteLine(e.Message);
            return 1;
        }
        if (xp == null)
        {
            Console.Error.Write(Usage);
            return 2;
        }

        using (xp)
        {
            try
            {
                // Single values: one exchange per call, by name and type.
                double latitude = xp.GetDouble("sim/flightmodel/position/latitude");
                string tail = xp.GetString("sim/aircraft/view/acf_tailnum");
                Console.WriteLine($"latitude {latitude:F6}, tail number {tail}");

                xp.SetFloat("sim/cockpit/autopilot/altitude", 12000f);
                Console.WriteLine($"autopilot altitude set to {xp.GetFloat("sim/cockpit/autopilot/altitude"):F0} ft");

                // A batch: defined once, registered once, then every Execute
                // reads all of its values in one exchange.
                using (Getter position = xp.CreateGetter())
                {
                    DoubleEntry lat = position.AddDouble("sim/flightmodel/position/latitude");
                    DoubleEntry lon = position.AddDouble("sim/flightmodel/position/longitude");
                    FloatArrayEntry n1 = position.AddFloatArray("sim/flightmodel/engine/ENGN_N1_", 1); // engine 1 of 8
                    position.Register();
                    for (int tick = 0; tick < 3; tick++)
                    {
                        position.Execute();
                        Console.WriteLine($"tick {tick}: {lat.Value:F6} {lon.Value:F6}, N1 {n1.Value[0]:F1}%");
                        Thread.Sleep(250);
                    }
                }

                // A setter sends every entry's value on each Execute.
                using (Setter controls = xp.CreateSetter())
                {
                    FloatArrayEntry throttles = controls.AddFloatArray("sim/cockpit2/engine/actuators/throttle_ratio", 2);
                    throttles.Value = new[] { 1f, 1f };
                    controls.Execute();
                    Console.WriteLine("throttles set to full");
                }

                // The plugin refuses what it does not know; the connection stays usable.
                try
                {
                    xp.GetInt("sim/no/such/dataref");
                }
                catch (TarvoProtocolException e)
                {
                    Console.WriteLine($"as expected: {e.Message} (result {e.ResultByte})");
                }
                return 0;
            }
            catch (TarvoException e)
            {
                Console.Error.WriteLine(e.Message);
                return 1;
            }
        }
    }
}
