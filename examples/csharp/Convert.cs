// convert for C#: one TIFF scan into an Exif JPEG through Tavin.cs.
//   mcs -out:convert.exe examples/csharp/Convert.cs examples/csharp/Tavin.cs
//   LD_LIBRARY_PATH=build mono convert.exe scan.tif scan.jpg [QUALITY [SCENE]]
using System;

public static class ConvertExample
{
    public static int Main(string[] args)
    {
        if (args.Length < 2 || args.Length > 4)
        {
            Console.Error.WriteLine("usage: convert.exe SOURCE.tif OUTPUT.jpg [QUALITY [SCENE]]");
            return 2;
        }
        int quality = 85;
        ushort scene = 0;
        if (args.Length > 2 && !(int.TryParse(args[2], out quality) && quality >= 1 && quality <= 100))
        {
            Console.Error.WriteLine("convert.exe: quality '{0}' is not a whole number from 1 to 100", args[2]);
            return 2;
        }
        if (args.Length > 3 && !ushort.TryParse(args[3], out scene))
        {
            Console.Error.WriteLine("convert.exe: scene '{0}' is not a whole number", args[3]);
            return 2;
        }
        try
        {
            Tavin.Library.Convert(args[0], args[1], quality, scene, 1, "convert example");
        }
        catch (Tavin.TavinException error)
        {
            Console.Error.WriteLine("convert.exe: {0} -> {1}: {2}", args[0], args[1], error.Message);
            return 1;
        }
        Console.WriteLine("{0} -> {1}", args[0], args[1]);
        return 0;
    }
}
