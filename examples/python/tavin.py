"""tavin for Python: the library's six calls over ctypes.

    import tavin
    tavin.convert("scan.tif", "scan.jpg", quality=90, software="MyScan 2.0")

    with tavin.Converter(workdir) as conversion:   # the calls one by one
        conversion.set_source("scan.tif")
        conversion.set_base(software="MyScan 2.0", quality=90)
        conversion.set_scene(3, 1)
        conversion.make("scan.jpg")

A failed call raises tavin.Error, which carries the status number (.status)
and its name in tavin.h (.name). The library is the one TAVIN_LIBRARY names,
else the one the system's library search finds (libtavin.so.0 on Linux,
tavin.dll on Windows).
"""
import ctypes
import ctypes.util
import os
import shutil
import tempfile

__all__ = ["Converter", "Error", "STATUS_NAMES", "convert", "library"]

# tavin.h's names of the statuses; the library reports numbers only.
STATUS_NAMES = {
    0: "TAVIN_STATUS_OK",
    1: "TAVIN_STATUS_NO_MEMORY",
    2: "TAVIN_STATUS_INVALID_ARGUMENT",
    3: "TAVIN_STATUS_FILE",
    4: "TAVIN_STATUS_BAD_PATH",
    5: "TAVIN_STATUS_BAD_STATE",
    16: "TAVIN_STATUS_JPEG_OR_SYSTEM",
}


class Error(Exception):
    """A call of the library returned a status other than 0."""

    def __init__(self, function, status):
        self.function = function
        self.status = status
        self.name = STATUS_NAMES.get(status, "unknown status")
        super().__init__("%s returned %d (%s)" % (function, status, self.name))


_library = None


def library():
    """The loaded library, loaded on first use."""
    global _library
    if _library is None:
        path = os.environ.get("TAVIN_LIBRARY") or ctypes.util.find_library("tavin")
        if path is None:
            path = "tavin.dll" if os.name == "nt" else "libtavin.so.0"
        # CDLL calls cdecl functions, which the DLL's are on 32-bit Windows
        # too (WinDLL would be stdcall).
        loaded = ctypes.CDLL(path)
        handle_pointer = ctypes.POINTER(ctypes.c_void_p)
        u16 = ctypes.c_uint16
        for name, arguments in (
            ("Tavin_Create", [handle_pointer, ctypes.c_char_p]),
            ("Tavin_SetTmpFilePath", [ctypes.c_void_p, ctypes.c_char_p]),
            ("Tavin_SetExifBaseParam", [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32]),
            ("Tavin_SetSceneID", [ctypes.c_void_p, u16, u16]),
            ("Tavin_DoMakeTonveraFile", [ctypes.c_void_p, ctypes.c_char_p]),
            ("Tavin_Delete", [ctypes.c_void_p]),
        ):
            function = getattr(loaded, name)
            function.argtypes = arguments
            function.restype = u16
        _library = loaded
    return _library


def _path(path):
    # The library takes narrow strings: the file system's encoding on POSIX,
    # the ANSI code page on Windows.
    path = os.fspath(path)
    if isinstance(path, bytes):
        return path
    return path.encode("mbcs") if os.name == "nt" else os.fsencode(path)


class Converter:
    """One context: make it, call set_source, set_base, set_scene and make in
    that order, then close it (or use it in a with statement). workdir is
    where the library puts its temporary files "Tavin_Temp" and
    "Tavin_Tempt"; two conversions at once need two directories."""

    def __init__(self, workdir):
        self._lib = library()
        self._handle = ctypes.c_void_p()
        status = self._lib.Tavin_Create(ctypes.byref(self._handle), _path(workdir))
        if status != 0:
            # Status 2 still delivers a context, which must be deleted.
            self.close()
            raise Error("Tavin_Create", status)

    def _check(self, function, status):
        if status != 0:
            raise Error(function, status)

    def set_source(self, source):
        """Names the source TIFF; it must exist now."""
        self._check("Tavin_SetTmpFilePath", self._lib.Tavin_SetTmpFilePath(self._handle, _path(source)))

    def set_base(self, software=None, quality=85):
        """The Software tag (at most 31 characters, or None) and the JPEG
        quality, 1 to 100."""
        text = None if software is None else software.encode("ascii")
        self._check("Tavin_SetExifBaseParam", self._lib.Tavin_SetExifBaseParam(self._handle, text, quality))

    def set_scene(self, scene=0, scene_option=1):
        """The scene number 0 to 11, which selects the print parameter block,
        and the scene option 1 to 10."""
        self._check("Tavin_SetSceneID", self._lib.Tavin_SetSceneID(self._handle, scene, scene_option))

    def make(self, output):
        """Converts into output; an existing file there is replaced whole, or
        kept as it was when the conversion fails."""
        self._check("Tavin_DoMakeTonveraFile", self._lib.Tavin_DoMakeTonveraFile(self._handle, _path(output)))

    def close(self):
        """Deletes the context and what a failed conversion left; safe to
        call twice."""
        if self._handle.value is not None:
            self._lib.Tavin_Delete(self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()


def convert(source, output, quality=85, scene=0, scene_option=1, software=None, workdir=None):
    """Converts the TIFF source into the Exif JPEG output. Without workdir
    the temporary files go into a private directory of their own, removed
    afterwards."""
    private = None
    if workdir is None:
        private = workdir = tempfile.mkdtemp(prefix="tavin-")
    try:
        with Converter(workdir) as conversion:
            conversion.set_source(source)
            conversion.set_base(software, quality)
            conversion.set_scene(scene, scene_option)
            conversion.make(output)
    finally:
        if private is not None:
            shutil.rmtree(private, ignore_errors=True)
