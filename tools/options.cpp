/*
 * Turns the command line into a filled Options, or into an exit status with the message already
 * printed. parseArguments sets the defaults that depend on the machine, registers the options with
 * CLI11, parses, and then checks the file names, whose meaning depends on whether -o was given.
 * Rules about a single value are validators that run inside the parse; rules that involve several
 * arguments run after it. Registration binds CLI11 to the fields of the caller's Options, so the
 * defaults, the parse and the later checks all work on that one object.
 */
#include "options.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include <CLI/CLI.hpp>

#include "failure_text.h"
#include "plain_copy.h"
#include "system.h"
#include "tavin/tavin.h"

namespace tavin_convert {

namespace {

const char* const kProgramName = "tavin-convert";

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

// A whole number within [low, high], written with decimal digits only:
// leading zeros are decimal too, while a sign, a blank, hexadecimal or an
// exponent is refused. The text is handed on without its leading zeros, as
// CLI11's own conversion would read them as octal.
CLI::Validator wholeNumberIn(long long low, long long high) {
    // Captured by value below, as the validator lives on inside its option after this function has
    // returned.
    const std::string allowed =
        "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    // More significant digits than this are beyond every range here, and
    // fewer always fit a long long.
    constexpr std::size_t kMaxDigits = 18;
    // An empty result accepts the value and other text is the error. Attach this with transform(),
    // not check(): CLI11 drops a validator's change to the text under check(), and the leading
    // zeros would come back.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            // The last digit is kept even when it is zero: "007" starts at index 2 and gives "7",
            // while "000" has no other digit, so min() picks size() - 1 and leaves "0". Testing
            // digits first keeps size() - 1 from wrapping on empty text.
            const std::string significant =
                digits ? text.substr(std::min(text.find_first_not_of('0'), text.size() - 1)) : std::string();
            // The order of these tests matters: std::stoll throws on text without digits and on a
            // value beyond long long, so both cases must be ruled out before it runs.
            if (!digits || significant.size() > kMaxDigits || std::stoll(significant) < low ||
                std::stoll(significant) > high) {
                return inQuotes(text) + " is not allowed; " + allowed;
            }
            text = significant;
            return {};
        },
        "", "whole number");
}

// The limit itself is allowed. The length is counted in bytes, so a letter that UTF-8 writes in
// two bytes counts as two.
CLI::Validator atMostCharacters(std::size_t limit) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (text.size() > limit) {
                return inQuotes(text) + " is " + std::to_string(text.size()) + " characters long; at most " +
                       std::to_string(limit) + " are allowed";
            }
            return {};
        },
        "", "length");
}

// An existing directory the tool may create files in.
// mayBeMissing: a missing directory is made later, once every argument is
// known to be good.
CLI::Validator writableDirectory(std::size_t maxLength, bool mayBeMissing) {
    // The tests run from existence to kind to access, so the message names the first obstacle. A
    // maxLength of npos switches the length test off.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (text.empty()) return "the directory name is empty";
            const FileKind kind = fileKind(text, true);
            // Accepted without the remaining tests, as there is nothing yet to test for access.
            if (kind == FileKind::Missing && mayBeMissing) return {};
            // The reason is asked for right after the lookup that failed, before another system
            // call can replace it.
            if (kind == FileKind::Missing) return inQuotes(text) + ": " + lastSystemError();
            if (kind != FileKind::Directory) return inQuotes(text) + " is not a directory";
            if (!canCreateFilesIn(text)) return inQuotes(text) + " is not writable";
            if (text.size() > maxLength) {
                return inQuotes(text) + " is " + std::to_string(text.size()) + " characters long; at most " +
                       std::to_string(maxLength) + " are allowed";
            }
            return {};
        },
        "", "directory");
}

// The default for --jobs, kept within the range that option accepts. hardware_concurrency()
// returns 0 when it cannot tell, and a run needs at least one job.
unsigned processorCount() {
    const unsigned count = std::thread::hardware_concurrency();
    if (count == 0) return 1;
    return count < kMaxJobs ? count : kMaxJobs;
}

// Shows both forms of the command in place of CLI11's one-line usage.
class Formatter : public CLI::Formatter {
public:
    // The second form is indented by seven blanks, the width of "Usage: ", so that the two
    // commands line up.
    std::string make_usage(const CLI::App*, std::string) const override {
        return std::string("Usage: ") + kProgramName + " [OPTIONS] INPUT.tif OUTPUT.jpg\n" + "       " +
               kProgramName + " [OPTIONS] -o DIR INPUT.tif [INPUT.tif ...]\n";
    }
};

const char* const kDescription =
    "Converts scans into camera-style Exif JPEG files with the\n"
    "tavin library: an Exif block with a 160-pixel thumbnail and the print\n"
    "parameter block of the chosen scene, then the baseline JPEG image.\n";

// The part of the help after the options; what differs between systems
// comes from systemHelp().
std::string footer() {
    const SystemHelp& system = systemHelp();
    std::string text = inputsHelp();
    text +=
        "\n"
        "Outputs are written under a temporary name in the output's directory and renamed\n"
        "when complete, so a failed or interrupted conversion leaves no output behind.\n"
        "Without --force an existing output is refused before any work; with several\n"
        "inputs the others are still converted. An output that is an input (through any\n"
        "name or link) and an existing output that is not a regular file (a directory,\n"
        "FIFO, device or socket) are refused even with --force; inputs must be regular\n"
        "files.\n";
    text += system.fileNames;
    text +=
        "\n"
        "Standard streams:\n"
        "  An INPUT of - reads the image from standard input; it is first copied into the\n"
        "  working directory, so that directory's volume must hold it; a stream that does\n"
        "  not begin as an image the tool reads is refused at its first bytes. An OUTPUT\n"
        "  of - writes the JPEG to standard output once the conversion has succeeded\n"
        "  (nothing on failure), never to a terminal. Neither works with -o.\n"
        "\n"
        "Exit status:\n"
        "  0    every conversion succeeded\n"
        "  1    at least one conversion failed (a batch goes on with the other files)\n"
        "  2    usage error: bad option, value or number of files; nothing converted\n";
    text += system.stopSignals;
    text += "\nEnvironment:\n";
    text += system.environment;
    text +=
        "\n"
        "Examples:\n"
        "  tavin-convert -q 92 -s 3 scan.tif scan.jpg\n"
        "  tavin-convert -j 4 -o jpeg/ scans/*.tif\n";
    text += system.inputExample;
    return text;
}

// The message can quote file names and values just as they were typed, so control characters are
// escaped before they reach the terminal.
void printUsageError(const std::string& message) {
    std::cerr << kProgramName << ": " << escapeControlCharacters(message) << "\n"
              << "Try '" << kProgramName << " --help' for more information.\n";
}

bool isDirectory(const std::string& path) { return fileKind(path, true) == FileKind::Directory; }

// A path without a separator is its own base name; one that ends in a separator gives an empty
// name.
std::string baseName(const std::string& path) {
    const std::size_t slash = lastPathSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// CLI11 reads "--software=" as an option without a value and takes the next
// argument instead; an empty value is meant, so it is passed separately.
// App::parse takes the arguments in reverse order.
std::vector<std::string> splitEmptyValues(int argc, char** argv) {
    // For example, "--software= a.tif" becomes "--software", "", "a.tif" and is returned as
    // "a.tif", "", "--software".
    std::vector<std::string> arguments;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // What follows "--" is a file name, so a file called "--x=" is kept whole there.
        if (argument == "--") optionsEnded = true;
        // The shortest argument split is one like "--x="; a bare "--=" has no option name and is
        // left for CLI11 to judge.
        if (!optionsEnded && argument.size() > 3 && argument.compare(0, 2, "--") == 0 && argument.back() == '=') {
            argument.pop_back();
            arguments.push_back(std::move(argument));
            arguments.emplace_back();
        } else {
            arguments.push_back(std::move(argument));
        }
    }
    std::reverse(arguments.begin(), arguments.end());
    return arguments;
}

// What each conversion records: the library's own settings.
void addConversionOptions(CLI::App& app, Options* options) {
    // add_option keeps a reference to the field it is given, so *options must outlive the parse.
    // capture_default_str() copies the field's present value into the help.
    app.add_option("-q,--quality", options->quality, "JPEG quality of the image and its thumbnail, 1 to 100")
        ->type_name("N")
        ->transform(wholeNumberIn(1, 100))
        ->capture_default_str();
    app.add_option("-s,--scene", options->scene,
                   "Scene number that selects the print parameter block, 0 to " + std::to_string(TAVIN_MAX_SCENE_ID))
        ->type_name("N")
        ->transform(wholeNumberIn(0, TAVIN_MAX_SCENE_ID))
        ->capture_default_str();
    app.add_option("--scene-option", options->sceneOption,
                   "Scene option, " + std::to_string(TAVIN_MIN_SCENE_OPTION) + " to " +
                       std::to_string(TAVIN_MAX_SCENE_OPTION))
        ->type_name("N")
        ->transform(wholeNumberIn(TAVIN_MIN_SCENE_OPTION, TAVIN_MAX_SCENE_OPTION))
        ->capture_default_str();
    // check() is enough here, as the text is only measured and is stored as typed.
    app.add_option("--software", options->software,
                   "Software tag text, at most " + std::to_string(TAVIN_MAX_SOFTWARE) + " characters")
        ->type_name("TEXT")
        ->check(atMostCharacters(TAVIN_MAX_SOFTWARE))
        ->capture_default_str();
}

// --progress and --no-progress: the last one given wins.
struct ProgressFlags {
    // Both options belong to the App, so these pointers are good only while it exists.
    CLI::Option* on = nullptr;
    CLI::Option* off = nullptr;

    // Call after the parse: parse_order() holds an entry for each time an option was given, in
    // command-line order. "--progress --no-progress" therefore ends false, and with neither flag
    // byDefault stands.
    bool shown(const CLI::App& app, bool byDefault) const {
        bool shown = byDefault;
        for (const CLI::Option* option : app.parse_order()) {
            if (option == on) shown = true;
            if (option == off) shown = false;
        }
        return shown;
    }
};

// How the run goes: directories, parallel work, what may be replaced and
// what is reported, and the files.
ProgressFlags addRunOptions(CLI::App& app, Options* options) {
    // Unlike -o, this directory must exist already. Its length is limited because the library has
    // a longest working directory, and the run's own directories are still to be added below this
    // one.
    app.add_option("-w,--workdir", options->workParent,
                   std::string("Make the run's private working directory inside DIR rather than in ") +
                       systemHelp().temporaryDirectory)
        ->type_name("DIR")
        ->check(writableDirectory(kMaxWorkDirLength, false));
    app.add_option("-o,--output-dir", options->outputDir,
                   "Convert every INPUT into DIR, named after its base name with .jpg; DIR and its parents are "
                   "made when missing")
        ->type_name("DIR")
        ->check(writableDirectory(std::string::npos, true));
    app.add_option("-j,--jobs", options->jobs,
                   "Conversions run in parallel in batch form, 1 to " + std::to_string(kMaxJobs) +
                       "; default: the number of processors")
        ->type_name("N")
        ->transform(wholeNumberIn(1, kMaxJobs))
        ->capture_default_str();
    // No default is captured here: the field's 0 means "not given" and lies outside the accepted
    // range, so the help describes the default in words.
    app.add_option("--threads", options->threads,
                   "Threads that compress each main image, 1 to " + std::to_string(kMaxThreads) +
                       "; default: one per conversion when several run at once, else the library's choice")
        ->type_name("N")
        ->transform(wholeNumberIn(1, kMaxThreads));
    app.add_flag("-f,--force", options->force, "Replace existing outputs");
    // Accepted by every build, for the same command lines everywhere.
    app.add_flag("--strict", options->strict,
                 readsOtherInputs() ? "Convert only what the library takes as it is (uncompressed 8-bit RGB TIFF in "
                                      "strips); refuse other inputs with the library's status"
                                    : "Accepted for compatibility: this build converts only what the library takes "
                                      "as it is");
    ProgressFlags progress;
    progress.on = app.add_flag("--progress",
                               "Show a progress line during a batch; default: only when stderr is a terminal");
    progress.off = app.add_flag("--no-progress", "Show no progress line");
    app.add_flag("-v,--verbose", options->verbose, "Report every conversion and the working directory used");
    // Takes the file names of both forms. It is not marked as required, so that a missing name is
    // reported by the form checks in their own words; in the single form the output is at first
    // the last entry.
    app.add_option("files", options->inputs,
                   "INPUT.tif OUTPUT.jpg, or the inputs with -o; - for standard input or output")
        ->type_name("FILE");
    return progress;
}

// Parses, or says why not: proceed false with the status to exit with
// (help and version printed, or an error reported).
ParseResult parseCommandLine(CLI::App& app, int argc, char** argv) {
    // ArgumentMismatch derives from ParseError, so its handler has to come first or it would never
    // be reached.
    try {
        app.parse(splitEmptyValues(argc, argv));
    } catch (const CLI::ArgumentMismatch& error) {
        // CLI11 words a missing value in its own terms; name the option.
        const std::string what = error.what();
        // CLI11's text starts with the option's name and a colon: "--quality: 1 required N
        // missing" is cut to "--quality" and becomes "--quality needs a value". Without a colon
        // the whole text is kept.
        printUsageError(what.substr(0, what.find(':')) + " needs a value");
        return {false, kExitUsage};
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version by throwing too, with the exit code for success;
        // app.exit() then prints the text asked for.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(error);
            return {false, kExitSuccess};
        }
        printUsageError(error.what());
        return {false, kExitUsage};
    }
    return {true, kExitSuccess};
}

// INPUT OUTPUT: takes the output off the file list. False, the error
// reported, for the wrong number of files or an unusable stream or output.
bool checkSingleForm(Options* options) {
    // The count comes first, as the steps below rely on exactly two names. On success inputs holds
    // just the one input, as it does for a batch of one.
    if (options->inputs.size() != 2) {
        printUsageError("expected INPUT.tif OUTPUT.jpg, or -o DIR and one or more inputs; got " +
                        std::to_string(options->inputs.size()) + " file name(s)");
        return false;
    }
    options->output = options->inputs.back();
    options->inputs.pop_back();
    if (options->inputs.front() == kStandardStream && standardInputIsTerminal()) {
        printUsageError("standard input is a terminal; pipe a TIFF into the tool or name an input file");
        return false;
    }
    // Settled before the file name tests, since "-" here is a stream and not a path to look up.
    if (options->output == kStandardStream) {
        if (!standardOutputIsTerminal()) return true;
        printUsageError("standard output is a terminal; redirect it or name an output file");
        return false;
    }
    // An output that does not exist yet is not a directory, so it passes. Whether an existing file
    // may be replaced is not decided here.
    if (options->output.empty() || isDirectory(options->output)) {
        printUsageError("output " + inQuotes(options->output) +
                        " is not a file name; use -o DIR to write into a directory");
        return false;
    }
    return true;
}

// -o DIR INPUT...: false, the error reported, for no inputs, standard input
// among them, or two inputs that would make the same output.
bool checkBatchForm(const Options& options) {
    if (options.inputs.empty()) {
        printUsageError("no input files given with -o");
        return false;
    }
    // Counted rather than just looked for, so that a repeated "-" gets its own message.
    const auto fromStandardInput = std::count(options.inputs.begin(), options.inputs.end(), kStandardStream);
    if (fromStandardInput > 1) {
        printUsageError("'-' (standard input) can be given only once");
        return false;
    }
    if (fromStandardInput == 1) {
        printUsageError("'-' (standard input) cannot be used with -o: its output would have no name");
        return false;
    }
    // Maps each output name to the input that claimed it first. With "a/scan.tif" and "b/scan.png"
    // both names come out as "scan.jpg", and one result would overwrite the other. An input listed
    // twice is refused in the same way.
    std::map<std::string, std::string> inputByOutput;
    for (const std::string& input : options.inputs) {
        // emplace leaves an existing entry alone, so on a clash place->second is still the earlier
        // input.
        const auto [place, fresh] = inputByOutput.emplace(batchOutputName(input), input);
        if (!fresh) {
            printUsageError("inputs " + inQuotes(place->second) + " and " + inQuotes(input) +
                            " would both be written to " + inQuotes(place->first));
            return false;
        }
    }
    return true;
}

}  // namespace

// Serves both as the default Software tag and as the text that --version prints.
std::string defaultSoftwareName() { return std::string(kProgramName) + " " + TAVIN_VERSION_STRING; }

// Only the last extension is replaced: "scan.v2.tif" gives "scan.v2.jpg" and ".scan" gives
// ".scan.jpg". Taking the base name first keeps a dot in a directory's name from being read as an
// extension.
std::string batchOutputName(const std::string& input) {
    std::string name = baseName(input);
    const std::size_t dot = name.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name + ".jpg";
}

// The App is local, so everything that needs it, such as the order of the progress flags, is
// worked out before returning. When proceed is false, *options may be only partly filled.
ParseResult parseArguments(int argc, char** argv, Options* options) {
    CLI::App app(kDescription, kProgramName);
    app.formatter(std::make_shared<Formatter>());
    app.footer(footer());
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.set_version_flag("--version", defaultSoftwareName(), "Show the version and exit");
    // These two must be set before the options are registered, or the help would show the values
    // the fields had earlier.
    options->software = defaultSoftwareName();
    options->jobs = processorCount();
    addConversionOptions(app, options);
    const ProgressFlags progress = addRunOptions(app, options);

    const ParseResult parsed = parseCommandLine(app, argc, argv);
    if (!parsed.proceed) return parsed;
    // Empty can only mean that -w was not given, as its validator refuses an empty name.
    if (options->workParent.empty()) options->workParent = defaultTemporaryParent();
    // The single form gets the pointer because it moves the output out of the file list; the batch
    // form only reads.
    const bool formChecked = options->batch() ? checkBatchForm(*options) : checkSingleForm(options);
    if (!formChecked) return {false, kExitUsage};
    // The single form has no progress line, even when --progress is given.
    options->progress = options->batch() && progress.shown(app, standardErrorIsTerminal());
    return {true, kExitSuccess};
}

}  // namespace tavin_convert
