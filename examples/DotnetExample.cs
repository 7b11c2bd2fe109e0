// Reads the position, sets the autopilot altitude and reads a batch, over
// the C# binding (Tarvo.dll):
//   DotnetExample.exe                    the local channel "tarvo"
//   DotnetExample.exe 192.168.1.20       TCP to that address, port 22610
//   DotnetExample.exe local:NAME         the local channel NAME
using System;
using Tarvo;

static class DotnetExample
{
    static Connection Open(string[] args)
    {
        if (args.Length == 0)
            return Connection.Local();
        if (args[0].StartsWith("local:", StringComparison.Ordinal))
            return Connection.Local(args[0].Substring("local:".Length));
        return Connection.Tcp(args[0]);
    }

    static int Main(string[] args)
    {
        try
        {
            using (Connection xp = Open(args))
            {
                xp.Timeout = TimeSpan.FromSeconds(2);
                Console.WriteLine("versions: " + xp.GetVersions());

                double latitude = xp.GetDouble("sim/flightmodel/position/latitude");
                double longitude = xp.GetDouble("sim/flightmodel/position/longitude");
                Console.WriteLine("position: " + latitude + ", " + longitude);
                Console.WriteLine("tail number: " + xp.GetString("sim/aircraft/view/acf_tailnum"));

                xp.SetFloat("sim/cockpit/autopilot/altitude", 12000f);

                // One exchange for several datarefs, again and again.
                using (Getter batch = xp.CreateGetter())
                {
                    DoubleEntry elevation = batch.AddDouble("sim/flightmodel/position/elevation");
                    FloatArrayEntry throttle = batch.AddFloatArray("sim/cockpit2/engine/actuators/throttle_ratio", 2);
                    batch.Register();
                    for (int i = 0; i < 3; i++)
                    {
                        batch.Execute();
                        Console.WriteLine("elevation " + elevation.Value + " m, throttle " +
                                          string.Join(" ", throttle.Value));
                    }
                }
                xp.ShowMessage("hello from C#", 5f);
            }
            return 0;
        }
        catch (TarvoProtocolException e)
        {
            Console.Error.WriteLine("refused (" + e.Result + "): " + e.Message);
        }
        catch (TarvoException e)
        {
            Console.Error.WriteLine(e.Message);
        }
        return 1;
    }
}
