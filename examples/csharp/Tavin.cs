// tavin for C#: the library's six calls by P/Invoke, for Mono and .NET on
// Linux (libtavin.so) and Windows (tavin.dll).
//
//   Tavin.Library.Convert("scan.tif", "scan.jpg", quality: 90, software: "MyScan 2.0");
//
// The exports are cdecl on 32-bit Windows as everywhere, while P/Invoke
// assumes stdcall there: every declaration names the convention. Paths are
// narrow strings in the system's code page (CharSet.Ansi).
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Tavin
{
    // A call of the library returned a status other than 0.
    public class TavinException : Exception
    {
        public string Function { get; }
        public int Status { get; }
        public string StatusName { get; }

        public TavinException(string function, int status)
            : base(string.Format("{0} returned {1} ({2})", function, status, NameOf(status)))
        {
            Function = function;
            Status = status;
            StatusName = NameOf(status);
        }

        // tavin.h's names of the statuses; the library reports numbers only.
        public static string NameOf(int status)
        {
            switch (status)
            {
                case 0: return "TAVIN_STATUS_OK";
                case 1: return "TAVIN_STATUS_NO_MEMORY";
                case 2: return "TAVIN_STATUS_INVALID_ARGUMENT";
                case 3: return "TAVIN_STATUS_FILE";
                case 4: return "TAVIN_STATUS_BAD_PATH";
                case 5: return "TAVIN_STATUS_BAD_STATE";
                case 16: return "TAVIN_STATUS_JPEG_OR_SYSTEM";
                default: return "unknown status";
            }
        }
    }

    // The context behind a handle; released with Tavin_Delete, also when
    // the caller forgets to dispose of it.
    public sealed class ContextHandle : SafeHandle
    {
        public ContextHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            return Native.Tavin_Delete(handle) == 0;
        }
    }

    internal static class Native
    {
        // "tavin" is libtavin.so on Linux (found through the usual library
        // path) and tavin.dll on Windows.
        private const string Library = "tavin";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal static extern ushort Tavin_Create(out ContextHandle handle, string workDir);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal static extern ushort Tavin_SetTmpFilePath(ContextHandle handle, string sourceTiffPath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal static extern ushort Tavin_SetExifBaseParam(ContextHandle handle, string software, int quality);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal static extern ushort Tavin_SetSceneID(ContextHandle handle, ushort sceneId, ushort sceneOption);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal static extern ushort Tavin_DoMakeTonveraFile(ContextHandle handle, string outputPath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal static extern ushort Tavin_Delete(IntPtr handle);
    }

    // One context: the calls in their order, then Dispose. workDir is where
    // the library puts its temporary files "Tavin_Temp" and "Tavin_Tempt";
    // two conversions at once need two directories.
    public sealed class Converter : IDisposable
    {
        private readonly ContextHandle context;

        public Converter(string workDir)
        {
            ushort status = Native.Tavin_Create(out context, workDir);
            if (status != 0)
            {
                context.Dispose();
                throw new TavinException("Tavin_Create", status);
            }
        }

        private static void Check(string function, ushort status)
        {
            if (status != 0) throw new TavinException(function, status);
        }

        // Names the source TIFF; it must exist now.
        public void SetSource(string sourceTiffPath)
        {
            Check("Tavin_SetTmpFilePath", Native.Tavin_SetTmpFilePath(context, sourceTiffPath));
        }

        // The Software tag (at most 31 characters, or null) and the JPEG
        // quality, 1 to 100.
        public void SetBase(string software, int quality)
        {
            Check("Tavin_SetExifBaseParam", Native.Tavin_SetExifBaseParam(context, software, quality));
        }

        // The scene number 0 to 11, which selects the print parameter block,
        // and the scene option 1 to 10.
        public void SetScene(ushort sceneId, ushort sceneOption)
        {
            Check("Tavin_SetSceneID", Native.Tavin_SetSceneID(context, sceneId, sceneOption));
        }

        // Converts into outputPath; an existing file there is replaced whole,
        // or kept as it was when the conversion fails.
        public void Make(string outputPath)
        {
            Check("Tavin_DoMakeTonveraFile", Native.Tavin_DoMakeTonveraFile(context, outputPath));
        }

        public void Dispose()
        {
            context.Dispose();
        }
    }

    public static class Library
    {
        // Converts the TIFF source into the Exif JPEG output. Without
        // workDir the temporary files go into a directory of their own,
        // removed afterwards.
        public static void Convert(string source, string output, int quality = 85, ushort scene = 0,
                                   ushort sceneOption = 1, string software = null, string workDir = null)
        {
            string own = null;
            if (workDir == null)
            {
                own = Path.Combine(Path.GetTempPath(), "tavin-" + Guid.NewGuid().ToString("N"));
                Directory.CreateDirectory(own);
                workDir = own;
            }
            try
            {
                using (var conversion = new Converter(workDir))
                {
                    conversion.SetSource(source);
                    conversion.SetBase(software, quality);
                    conversion.SetScene(scene, sceneOption);
                    conversion.Make(output);
                }
            }
            finally
            {
                if (own != null) Directory.Delete(own, true);
            }
        }
    }
}
