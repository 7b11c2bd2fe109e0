#if NET8_0_OR_GREATER
using System;
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

namespace Tarvo
{
    // Finds libtarvo-0 for the runtime: in the package's runtimes/RID/native
    // folder beside Tarvo.dll (a framework-dependent build), beside Tarvo.dll
    // (a published program), then the system's by its SONAME, which a
    // runtime-only install has (libtarvo-0.so alone comes with -dev).
    // libnubo-0, which libtarvo-0 needs, is loaded first from the same
    // folder, so that the loader finds it whatever libtarvo-0's search path.
    internal static class Loader
    {
#pragma warning disable CA2255 // the resolver must be in place before the first call
        [ModuleInitializer]
        internal static void Install() => NativeLibrary.SetDllImportResolver(typeof(Loader).Assembly, Resolve);
#pragma warning restore CA2255

        internal static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != Native.Library)
                return IntPtr.Zero;
            (string tarvo, string nubo) = Files();
            foreach (string folder in Folders(assembly))
            {
                string path = Path.Combine(folder, tarvo);
                if (!File.Exists(path))
                    continue;
                string dependency = Path.Combine(folder, nubo);
                if (File.Exists(dependency))
                    NativeLibrary.TryLoad(dependency, out _);
                if (NativeLibrary.TryLoad(path, out IntPtr found))
                    return Checked(found, path);
            }
            // The runtime's own probing (the deps.json folders), then the system's.
            return NativeLibrary.TryLoad(tarvo, assembly, searchPath, out IntPtr handle) ? Checked(handle, tarvo) : IntPtr.Zero;
        }

        // The functions this binding needs beyond those every libtarvo-0 has.
        internal static readonly string[] Required =
        {
            "tarvo_set_timeout", "tarvo_connect_tcp_port_timeout", "tarvo_connect_local_timeout",
            "tarvo_get_last_error_position", "tarvo_get_last_error_result",
        };

        // An older libtarvo-0 is refused at once, by name, rather than at
        // the first call that needs what it lacks.
        internal static IntPtr Checked(IntPtr library, string path)
        {
            foreach (string function in Required)
            {
                if (!NativeLibrary.TryGetExport(library, function, out _))
                    throw new DllNotFoundException(path + " is older than this binding: it has no " + function);
            }
            return library;
        }

        private static (string Tarvo, string Nubo) Files()
        {
            if (OperatingSystem.IsWindows())
                return ("libtarvo-0.dll", "libnubo-0.dll");
            if (OperatingSystem.IsMacOS())
                return ("libtarvo-0.dylib", "libnubo-0.dylib");
            return ("libtarvo-0.so.0", "libnubo-0.so.0");
        }

        private static string[] Folders(Assembly assembly)
        {
            // Empty for an assembly inside a single-file program.
#pragma warning disable IL3000 // handled: the program's folder then
            string here = Path.GetDirectoryName(assembly.Location) ?? "";
#pragma warning restore IL3000
            if (here.Length == 0)
                here = AppContext.BaseDirectory;
            string os = OperatingSystem.IsWindows() ? "win" : OperatingSystem.IsMacOS() ? "osx" : "linux";
            string rid = os + "-" + RuntimeInformation.ProcessArchitecture.ToString().ToLowerInvariant();
            return new[] { Path.Combine(here, "runtimes", rid, "native"), here };
        }
    }
}
#endif
