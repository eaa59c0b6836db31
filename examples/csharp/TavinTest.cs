// Checks of Tavin.cs against a built library, run by the test suite:
//   mcs -out:tavin-test.exe examples/csharp/TavinTest.cs examples/csharp/Tavin.cs
//   LD_LIBRARY_PATH=build mono tavin-test.exe SOURCE.tif SCRATCH_DIR
// Prints one line per failed check and exits 1 when any failed.
using System;
using System.IO;

public static class TavinTest
{
    private static int failures;

    private static void Expect(bool condition, string what)
    {
        if (condition) return;
        Console.Error.WriteLine("FAILED: " + what);
        ++failures;
    }

    private static void ExpectStatus(string label, Action call, string function, int status, string name)
    {
        try
        {
            call();
            Expect(false, label + ": no exception");
        }
        catch (Tavin.TavinException error)
        {
            string got = error.Function + " " + error.Status + " " + error.StatusName;
            Expect(got == function + " " + status + " " + name, label + ": got " + got);
            Expect(error.Message.Contains("(" + name + ")"), label + ": message " + error.Message);
        }
    }

    public static int Main(string[] args)
    {
        string source = args[0];
        string scratch = args[1];
        string output = Path.Combine(scratch, "csharp.jpg");

        Tavin.Library.Convert(source, output, 90, 3, 2, "csharp test");
        byte[] jpeg = File.ReadAllBytes(output);
        Expect(jpeg.Length > 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[2] == 0xFF && jpeg[3] == 0xE1,
               "the output starts with SOI and APP1");

        string notTiff = Path.Combine(scratch, "notes.txt");
        File.WriteAllText(notTiff, "not a TIFF\n");
        string refused = Path.Combine(scratch, "refused.jpg");
        ExpectStatus("missing source", () => Tavin.Library.Convert(Path.Combine(scratch, "missing.tif"), refused),
                     "Tavin_SetTmpFilePath", 4, "TAVIN_STATUS_BAD_PATH");
        ExpectStatus("not a TIFF", () => Tavin.Library.Convert(notTiff, refused),
                     "Tavin_DoMakeTonveraFile", 3, "TAVIN_STATUS_FILE");
        ExpectStatus("software too long", () => Tavin.Library.Convert(source, refused, software: new string('s', 32)),
                     "Tavin_SetExifBaseParam", 2, "TAVIN_STATUS_INVALID_ARGUMENT");
        ExpectStatus("scene out of range", () => Tavin.Library.Convert(source, refused, scene: 12),
                     "Tavin_SetSceneID", 2, "TAVIN_STATUS_INVALID_ARGUMENT");
        Expect(!File.Exists(refused), "no output after a failure");

        // A call out of order changes nothing; the order still works after it.
        string work = Path.Combine(scratch, "work");
        Directory.CreateDirectory(work);
        string inOrder = Path.Combine(scratch, "in-order.jpg");
        using (var conversion = new Tavin.Converter(work))
        {
            ExpectStatus("out of order", () => conversion.Make(inOrder), "Tavin_DoMakeTonveraFile", 5,
                         "TAVIN_STATUS_BAD_STATE");
            conversion.SetSource(source);
            conversion.SetBase(null, 70);
            conversion.SetScene(0, 1);
            conversion.Make(inOrder);
        }
        Expect(File.Exists(inOrder), "the conversion after a refused call");
        Expect(Directory.GetFileSystemEntries(work).Length == 0, "the working directory is left empty");

        return failures == 0 ? 0 : 1;
    }
}
