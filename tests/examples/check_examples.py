#!/usr/bin/env python3
"""Builds and runs the example programs of examples/ the way their comments
say: the C program with both of its compile lines (against the build tree,
and with pkg-config against the build installed into a scratch prefix) and
the README's C program with its build-tree line; the C# program with mcs
under mono. Pillow writes the source and decodes each
output.

usage: check_examples.py c|csharp SOURCE_DIR BUILD_DIR SCRATCH_DIR
"""
import os
import re
import subprocess
import sys

from PIL import Image, ImageChops, ImageStat

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def run(command, cwd, env=None, shell=False):
    result = subprocess.run(command, cwd=cwd, env=env, shell=shell, capture_output=True, text=True)
    if result.returncode != 0 and shell:
        print(result.stdout + result.stderr)
    return result


def make_source(path):
    image = Image.new("RGB", (97, 61))
    image.putdata([(30 + 2 * x, 20 + 3 * y, 200 - x - y) for y in range(61) for x in range(97)])
    image.save(path, format="TIFF", compression=None, dpi=(300, 300))
    return image


def check_output(label, path, source):
    try:
        with Image.open(path) as jpeg:
            jpeg.load()
            check(jpeg.format == "JPEG" and jpeg.size == source.size, "%s: a %s of %s" % (label, jpeg.format, jpeg.size))
            difference = max(ImageStat.Stat(ImageChops.difference(jpeg.convert("RGB"), source)).mean)
            check(difference < 6, "%s: mean difference %.1f from the source" % (label, difference))
    except OSError as error:
        check(False, "%s: %s" % (label, error))


def exercise(label, program, scratch, source_image, env, expected_failure):
    """Runs a built example: a conversion, a refused source, bad arguments."""
    source = os.path.join(scratch, "source.tif")
    output = os.path.join(scratch, label + ".jpg")
    result = run(program + [source, output, "90", "3"], scratch, env)
    check(result.returncode == 0, "%s: exit %d, %s" % (label, result.returncode, result.stderr.strip()))
    check_output(label, output, source_image)

    not_tiff = os.path.join(scratch, "notes.txt")
    with open(not_tiff, "w") as text:
        text.write("not a TIFF\n")
    refused = os.path.join(scratch, label + "-refused.jpg")
    result = run(program + [not_tiff, refused], scratch, env)
    check(result.returncode == 1 and expected_failure in result.stderr,
          "%s, not a TIFF: exit %d, %r" % (label, result.returncode, result.stderr))
    check(not os.path.exists(refused), "%s: an output after a failure" % label)

    for arguments in ([source], [source, output, "0"], [source, output, "85", "x"]):
        result = run(program + arguments, scratch, env)
        check(result.returncode == 2, "%s %s: exit %d" % (label, arguments, result.returncode))


def compile_lines(path):
    # The comment's compile lines, installed library first, then build tree.
    with open(path) as text:
        return [line.split("*", 1)[1].strip() for line in text if re.match(r"^ \*\s+cc ", line)]


def check_c(source_dir, build_dir, scratch, source_image):
    installed, build_tree = compile_lines(os.path.join(source_dir, "examples", "convert.c"))
    # The line for the build tree names examples/, include/ and build/ as
    # seen from the top of the source tree.
    top = os.path.join(scratch, "top")
    os.mkdir(top)
    for name, target in (("examples", os.path.join(source_dir, "examples")),
                         ("include", os.path.join(source_dir, "include")), ("build", build_dir)):
        os.symlink(target, os.path.join(top, name))
    result = run(build_tree, top, shell=True)
    check(result.returncode == 0, "C, build tree: %s" % build_tree)
    if result.returncode == 0:
        exercise("c-build-tree", [os.path.join(top, "convert")], scratch, source_image, None,
                 "Tavin_DoMakeTonveraFile failed with status 3 (TAVIN_STATUS_FILE)")

    prefix = os.path.join(scratch, "prefix")
    result = run(["cmake", "--install", build_dir, "--prefix", prefix], scratch)
    check(result.returncode == 0, "cmake --install: " + result.stderr)
    libdirs = sorted({os.path.dirname(os.path.join(root, name)) for root, _, names in os.walk(prefix)
                      for name in names if name.startswith("libtavin.so")})
    pkgconfig = [os.path.join(root) for root, _, names in os.walk(prefix) if "tavin.pc" in names]
    env = dict(os.environ, PKG_CONFIG_PATH=":".join(pkgconfig))
    compiled = os.path.join(scratch, "installed")
    os.mkdir(compiled)
    os.symlink(os.path.join(source_dir, "examples"), os.path.join(compiled, "examples"))
    result = run(installed, compiled, env=env, shell=True)
    check(result.returncode == 0, "C, installed: %s" % installed)
    if result.returncode == 0:
        exercise("c-installed", [os.path.join(compiled, "convert")], scratch, source_image,
                 dict(os.environ, LD_LIBRARY_PATH=":".join(libdirs)), "(TAVIN_STATUS_FILE)")


def check_readme_c(source_dir, build_dir, scratch, source_image):
    """The README's C program, compiled with its build-tree line."""
    with open(os.path.join(source_dir, "README.md")) as text:
        readme = text.read()
    api = readme[readme.index("## The C API"):]
    program = api[api.index("```c\n") + 5:api.index("```", api.index("```c\n") + 5)]
    lines = api[api.index("```sh\n") + 6:api.index("```", api.index("```sh\n") + 6)].splitlines()
    build_tree = next(line for line in lines if "-Ibuild/include" in line)
    top = os.path.join(scratch, "readme")
    os.mkdir(top)
    with open(os.path.join(top, "hello.c"), "w") as text:
        text.write(program)
    for name, target in (("include", os.path.join(source_dir, "include")), ("build", build_dir)):
        os.symlink(target, os.path.join(top, name))
    result = run(build_tree + " -Wall -Wextra -Werror", top, shell=True)
    check(result.returncode == 0, "README's C program: %s" % build_tree)
    if result.returncode != 0:
        return
    hello = os.path.join(top, "hello")
    output = os.path.join(scratch, "readme.jpg")
    result = run([hello, os.path.join(scratch, "source.tif"), output], scratch)
    check(result.returncode == 0, "README's C program: exit %d, %s" % (result.returncode, result.stderr))
    check_output("README's C program", output, source_image)
    result = run([hello, os.path.join(scratch, "missing.tif"), output + ".2"], scratch)
    check(result.returncode == 1 and "status 4" in result.stderr,
          "README's C program, missing source: exit %d, %r" % (result.returncode, result.stderr))
    check(run([hello], scratch).returncode == 2, "README's C program without arguments")


def check_csharp(source_dir, build_dir, scratch, source_image):
    examples = os.path.join(source_dir, "examples", "csharp")
    env = dict(os.environ, LD_LIBRARY_PATH=build_dir)
    programs = {}
    for name, files in (("convert", ["Convert.cs", "Tavin.cs"]), ("tavin-test", ["TavinTest.cs", "Tavin.cs"])):
        programs[name] = os.path.join(scratch, name + ".exe")
        result = run(["mcs", "-warnaserror", "-out:" + programs[name]] + [os.path.join(examples, f) for f in files],
                     scratch)
        check(result.returncode == 0, "mcs %s: %s" % (name, result.stdout + result.stderr))
    if failures:
        return
    exercise("csharp", ["mono", programs["convert"]], scratch, source_image, env,
             "Tavin_DoMakeTonveraFile returned 3 (TAVIN_STATUS_FILE)")
    work = os.path.join(scratch, "csharp-test")
    os.mkdir(work)
    result = run(["mono", programs["tavin-test"], os.path.join(scratch, "source.tif"), work], scratch, env)
    check(result.returncode == 0, "TavinTest.cs: exit %d\n%s" % (result.returncode, result.stdout + result.stderr))
    check_output("TavinTest.cs", os.path.join(work, "csharp.jpg"), source_image)


def main():
    language, source_dir, build_dir, scratch = sys.argv[1:5]
    source_image = make_source(os.path.join(scratch, "source.tif"))
    checks = {"c": [check_c, check_readme_c], "csharp": [check_csharp]}[language]
    for check_language in checks:
        check_language(source_dir, build_dir, scratch, source_image)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("all checks passed")


if __name__ == "__main__":
    main()
