#include "runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "failure_text.h"
#include "image_format.h"
#include "options.h"
#include "plain_copy.h"
#include "system.h"
#include "tavin/tavin.h"

namespace tavin_convert {

namespace {

std::atomic<int> stopSignal{0};

// stderr shared by the workers and the progress line: a message first wipes
// the progress line, which the next update draws again.
class Console {
public:
    void line(const std::string& text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string out = progressShown_ ? "\r\033[K" : "";
        out += "tavin-convert: " + escapeControlCharacters(text) + "\n";
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
        progressShown_ = false;
    }

    void progress(const std::string& text, bool terminal) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::string out = terminal ? "\r" + text + "\033[K" : text + "\n";
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
        progressShown_ = terminal;
    }

    void endProgress() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (progressShown_) std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progressShown_ = false;
    }

    // The last line of a process ended at once, from the second signal's
    // path: without the lock a blocked writer may hold, and without waiting
    // for standard error.
    void lastLine(const std::string& prepared) {
        if (progressShown_.load()) writeErrorWithoutWaiting("\r\033[K", 4);
        writeErrorWithoutWaiting(prepared.data(), prepared.size());
    }

private:
    std::mutex mutex_;
    std::atomic<bool> progressShown_{false};
};

// Never destroyed: the signal watcher may still write while the process
// exits.
Console& console() {
    static Console* const instance = new Console;
    return *instance;
}

// The file name as messages give it.
std::string inputName(const std::string& input) { return input == kStandardStream ? "standard input" : input; }
std::string outputName(const std::string& output) { return output == kStandardStream ? "standard output" : output; }

// Everything the run makes that a second signal must remove: the working
// directory, the staging directories next to the outputs and the names the
// tool puts in them, in the order they are made. All are known before the
// stop signals are taken and the list never changes after, so the second
// signal's path reads it without a lock while workers run, and may run as a
// signal handler: it allocates nothing. Committing an output is one step (a
// link or a rename of a finished file), so a run ended at once leaves
// either a complete output or nothing.
class Leftovers {
public:
    // Only before the stop signals are watched.
    bool makeDirectory(const std::string& parent, const std::string& prefix, std::string* made,
                       std::string* error) {
        if (!makePrivateDirectory(parent, prefix, made, error)) return false;
        note(*made);
        return true;
    }

    // A name the run puts below a directory noted before it; removed first.
    void note(const std::string& path) { paths_.push_back(path); }

    // Prepares the last line of each signal while allocating is still fine.
    void prepareLastLines() {
        for (int signalNumber = 0; signalNumber < kSignalLines; ++signalNumber) {
            lastLines_[signalNumber] = "tavin-convert: stopped at once by a second signal (" +
                                       signalName(signalNumber) + "); unfinished conversions removed\n";
        }
    }

    // The run's own end. Once the second signal's path has begun, the run
    // waits for it instead, so that the process ends as that path ends it
    // and the two never remove the same files at once.
    void removeAtEnd() const {
        if (endingAtOnce_.load()) {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        removeAll();
    }

    [[noreturn]] void removeAllAndExit(int signalNumber) {
        endingAtOnce_.store(true);
        // A conversion still running may create a file in a directory
        // between its emptying and its removal; once removed, it cannot.
        for (int attempt = 0; attempt < 100 && !removeAll(); ++attempt) {
        }
        if (signalNumber >= 0 && signalNumber < kSignalLines) console().lastLine(lastLines_[signalNumber]);
        exitAtOnce(signalExitStatus(signalNumber));
    }

private:
    // Innermost first; by name, so that no descriptor is needed for what the
    // tool itself put there.
    bool removeAll() const {
        bool allGone = true;
        for (auto path = paths_.rbegin(); path != paths_.rend(); ++path) {
            allGone = removeTree(path->c_str()) && allGone;
        }
        return allGone;
    }

    static constexpr int kSignalLines = 65;
    std::vector<std::string> paths_;
    std::string lastLines_[kSignalLines];
    std::atomic<bool> endingAtOnce_{false};
};

// Never destroyed, for the same reason as console().
Leftovers& leftovers() {
    static Leftovers* const instance = new Leftovers;
    return *instance;
}

// Perhaps a signal handler: only atomics and what allocates nothing.
void onStopSignal(int signalNumber, int count) {
    if (count == 1) {
        stopSignal.store(signalNumber);
        stopSpool();
        return;
    }
    leftovers().removeAllAndExit(signalNumber);
}

// The name of the library's output in a staging directory: short, so that
// the staging path leaves as much as it can of the library's path limit to
// the output's own directory.
// The copy of a source in another format, in the job's working directory:
// shorter than the library's own temporary names there, so it fits wherever
// they do.
const char* const kCopyName = "copy.tif";

constexpr char kStagedName[] = "o";
constexpr char kStagingPrefix[] = ".tavin-";
// The longest output directory: the staged output's path below it must fit
// the library's limit.
constexpr std::size_t kMaxOutputDirLength =
    TAVIN_MAX_PATH - (1 + sizeof kStagingPrefix - 1 + kUniqueSuffixLength) - (1 + sizeof kStagedName - 1);

// The run's private directory with one subdirectory per job slot, and one
// staging directory per job slot next to the outputs of each output
// directory, where the library writes so that an output appears whole or
// not at all and whatever the library makes on the way stays out of sight.
class WorkArea {
public:
    bool create(const std::string& parent, unsigned slots, std::string* error) {
        std::string reason;
        if (!leftovers().makeDirectory(parent, kRunDirectoryPrefix, &root_, &reason)) {
            *error = "cannot make a working directory in '" + parent + "': " + reason;
            return false;
        }
        leftovers().note(spooledInput());
        leftovers().note(standardOutputFile());
        for (unsigned slot = 0; slot < slots; ++slot) {
            std::string dir = joinPath(root_, std::to_string(slot));
            if (!tavin_convert::makeDirectory(dir)) {
                *error = "cannot make a working directory '" + dir + "': " + lastSystemError();
                return false;
            }
            leftovers().note(dir);
            leftovers().note(joinPath(dir, kCopyName));
            slots_.push_back(std::move(dir));
        }
        return true;
    }

    // Makes the staging directories for outputs in outputDir, or says why
    // none can be made there.
    bool addStaging(const std::string& outputDir, std::string* error) {
        if (staging_.count(outputDir) != 0) return true;
        std::vector<std::string> dirs;
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            std::string dir;
            if (!leftovers().makeDirectory(outputDir, kStagingPrefix, &dir, error)) {
                if (volumeOutOfInodes(outputDir)) *error = "its volume has no free inodes left";
                return false;
            }
            leftovers().note(joinPath(dir, kStagedName));
            dirs.push_back(std::move(dir));
        }
        staging_[outputDir] = std::move(dirs);
        return true;
    }

    const std::string& root() const { return root_; }
    const std::string& slot(std::size_t index) const { return slots_[index]; }
    // Where the library writes the output for outputDir on this slot.
    std::string stagedOutput(const std::string& outputDir, std::size_t slot) const {
        return joinPath(staging_.at(outputDir)[slot], kStagedName);
    }
    // Short names directly below the root, where the library's path limit
    // leaves room for them at the longest working directory.
    std::string spooledInput() const { return joinPath(root_, "in.tif"); }
    std::string standardOutputFile() const { return joinPath(root_, "out.jpg"); }

private:
    std::string root_;
    std::vector<std::string> slots_;
    std::map<std::string, std::vector<std::string>> staging_;
};

struct Shared {
    const std::vector<Job>* jobs = nullptr;
    std::vector<std::size_t> queue;
    const Options* options = nullptr;
    const WorkArea* work = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> converted{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> started{0};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    unsigned running = 0;
};

const char* const kAlreadyExists = "already exists; not replaced (use -f to replace it)";

// Replacing is safe only for what the user can have meant as an output: a
// regular file, or a symbolic link (the link is replaced, not its target).
bool replaceable(FileKind kind) {
    return kind == FileKind::Missing || kind == FileKind::Regular || kind == FileKind::SymbolicLink;
}

std::string notRegular(FileKind kind) { return std::string(fileKindText(kind)) + ", not a regular file"; }

// Moves the finished file into place. Without force the move must fail if
// the output appeared in the meantime.
bool commitOutput(const std::string& finished, const std::string& output, bool force, std::string* error) {
    const FileKind kind = fileKind(output, false);
    if (!replaceable(kind)) {
        *error = notRegular(kind) + "; not replaced";
        return false;
    }
    if (!force) {
        switch (placeNew(finished, output)) {
        case PlaceResult::Placed: return true;
        case PlaceResult::Exists: *error = kAlreadyExists; return false;
        case PlaceResult::Unsupported:
            // File systems without such a step: check, then rename.
            if (kind != FileKind::Missing) {
                *error = kAlreadyExists;
                return false;
            }
            break;
        case PlaceResult::Failed: *error = "cannot put the finished file in place: " + lastSystemError(); return false;
        }
    }
    // A replaced file's readers stay who they were.
    if (!takePermissionsOf(output, finished)) {
        *error = "cannot give the new file the permissions of the one it replaces: " + lastSystemError();
        return false;
    }
    if (replaceFile(finished, output)) return true;
    *error = "cannot rename the finished file into place: " + lastSystemError();
    return false;
}

// Why a job may not run at all, or empty. Looks at names only: nothing is
// opened, so a FIFO or a device cannot block the tool or notice it.
std::string refusal(const Job& job, const std::vector<Job>& jobs, const std::vector<FileIdentity>& inputs,
                    bool force) {
    if (job.input != kStandardStream) {
        // A missing input is the library's to report.
        const FileKind kind = fileKind(job.input, true);
        if (kind != FileKind::Regular && kind != FileKind::Missing) {
            return job.input + ": " + notRegular(kind) + "; not read";
        }
    }
    const bool toStandardOutput = job.output == kStandardStream;
    const FileIdentity output = toStandardOutput ? standardOutputIdentity() : fileIdentity(job.output);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (output.sameFileAs(inputs[i])) {
            return outputName(job.output) + ": the same file as the input " + inputName(jobs[i].input) + "; not " +
                   (toStandardOutput ? "written" : "replaced");
        }
    }
    if (toStandardOutput) return {};
    const std::size_t dirLength = parentDirectory(job.output).size();
    if (dirLength > kMaxOutputDirLength) {
        return job.output + ": its directory's name is " + std::to_string(dirLength) + " characters long; at most " +
               std::to_string(kMaxOutputDirLength) + " are allowed";
    }
    const FileKind kind = fileKind(job.output, false);
    if (!replaceable(kind)) return job.output + ": " + notRegular(kind) + "; not replaced";
    if (!force && kind != FileKind::Missing) return job.output + ": " + kAlreadyExists;
    return {};
}

struct LibraryOutcome {
    Step step = Step::Create;
    std::uint16_t status = TAVIN_STATUS_OK;
    bool noSpace = false;
    bool tooManyFiles = false;
};

// One context per conversion: a context that made its file accepts only
// Tavin_Delete.
LibraryOutcome runLibrary(const std::string& source, const Options& options, const std::string& workDir,
                          const std::string& target) {
    ExifContext* context = nullptr;
    LibraryOutcome outcome{Step::Create, Tavin_Create(&context, workDir.c_str())};
    if (outcome.status == TAVIN_STATUS_OK) {
        outcome = {Step::SetSource, Tavin_SetTmpFilePath(context, source.c_str())};
    }
    if (outcome.status == TAVIN_STATUS_OK) {
        outcome = {Step::SetBaseParameters,
                   Tavin_SetExifBaseParam(context, options.software.c_str(), options.quality)};
    }
    if (outcome.status == TAVIN_STATUS_OK) {
        outcome = {Step::SetScene, Tavin_SetSceneID(context, static_cast<std::uint16_t>(options.scene),
                                                    static_cast<std::uint16_t>(options.sceneOption))};
    }
    if (outcome.status == TAVIN_STATUS_OK) {
        // The library reports a failed write only by its status; the
        // system's reason, when the call leaves one, tells a full volume.
        clearLastSystemError();
        outcome = {Step::Convert, Tavin_DoMakeTonveraFile(context, target.c_str())};
        outcome.noSpace = outcome.status != TAVIN_STATUS_OK && lastErrorWasNoSpace();
        outcome.tooManyFiles = outcome.status != TAVIN_STATUS_OK && lastErrorWasTooManyFiles();
    }
    if (context != nullptr) Tavin_Delete(context);
    return outcome;
}

// A source the library refused as not of its kind, or whose pixels it could
// not read, may still be an image the tool reads some other way.
// Not when the system ran short: that is no verdict on the source.
bool mayReadOtherwise(const LibraryOutcome& outcome, const Options& options) {
    return !options.strict && readsOtherInputs() && outcome.step == Step::Convert && !outcome.tooManyFiles &&
           !outcome.noSpace &&
           (outcome.status == TAVIN_STATUS_FILE || outcome.status == TAVIN_STATUS_BAD_PATH);
}

struct ConvertedCopy {
    PlainCopy made;
    LibraryOutcome outcome;
    // When the library refused the copy too: what to report.
    std::string failure;
};

// The source as the library's kind of TIFF in the job's working directory,
// converted like any source, then removed.
ConvertedCopy convertCopy(const std::string& source, const Options& options, const std::string& workDir,
                          const std::string& target) {
    ConvertedCopy converted;
    const std::string copy = joinPath(workDir, kCopyName);
    removeTree(target.c_str());
    converted.made = writePlainCopy(source, copy);
    if (converted.made.result != PlainCopy::Result::Written) return converted;
    converted.outcome = runLibrary(copy, options, workDir, target);
    if (converted.outcome.status != TAVIN_STATUS_OK) {
        FailureContext context;
        context.input = copy;
        context.libraryOutput = target;
        context.noSpace = converted.outcome.noSpace;
        context.libraryKindOnly = false;
        context.probeInput = false;
        converted.failure = describeFailure(converted.outcome.step, converted.outcome.status, context);
    }
    removeTree(copy.c_str());
    return converted;
}

// What the system says of a failed conversion, beyond the library's status.
FailureContext failureContext(const std::string& source, const std::string& target, const std::string& workDir,
                              const LibraryOutcome& outcome) {
    FailureContext context;
    context.input = source;
    context.libraryOutput = target;
    context.noSpace = outcome.noSpace;
    context.tooManyFiles = outcome.tooManyFiles;
    if (outcome.noSpace && outcome.status == TAVIN_STATUS_FILE) {
        context.outputVolumeOutOfInodes = volumeOutOfInodes(parentDirectory(target));
        context.workVolumeOutOfInodes = volumeOutOfInodes(workDir);
    }
    return context;
}

// A failed conversion's line; nothing of it is left.
bool failed(const Job& job, const std::string& target, const std::string& text) {
    removeTree(target.c_str());
    console().line(inputName(job.input) + ": " + text);
    return false;
}

bool convertOne(const Job& job, std::size_t slot, Shared& shared) {
    const Options& options = *shared.options;
    const WorkArea& work = *shared.work;
    const std::string& workDir = work.slot(slot);
    const bool toStandardOutput = job.output == kStandardStream;
    const std::string source = job.input == kStandardStream ? work.spooledInput() : job.input;
    const std::string target =
        toStandardOutput ? work.standardOutputFile() : work.stagedOutput(parentDirectory(job.output), slot);

    LibraryOutcome outcome = runLibrary(source, options, workDir, target);
    unsigned images = 0;
    if (outcome.status != TAVIN_STATUS_OK && mayReadOtherwise(outcome, options)) {
        const ConvertedCopy copy = convertCopy(source, options, workDir, target);
        if (copy.made.result == PlainCopy::Result::Refused) {
            return failed(job, target, describeUnconverted(copy.made.text, outcome.status));
        }
        if (copy.made.result == PlainCopy::Result::Written) {
            outcome = copy.outcome;
            images = copy.made.images;
            if (outcome.status != TAVIN_STATUS_OK) return failed(job, target, copy.failure);
        } else if (!copy.made.text.empty() && outcome.status == TAVIN_STATUS_FILE) {
            // The reading library's own words say more than the status.
            return failed(job, target, describeUnconverted(copy.made.text, outcome.status));
        }
    }
    if (outcome.status != TAVIN_STATUS_OK) {
        FailureContext context = failureContext(source, target, workDir, outcome);
        context.libraryKindOnly = options.strict || !readsOtherInputs();
        return failed(job, target, describeFailure(outcome.step, outcome.status, context));
    }
    const long long size = fileSize(target);
    std::string error;
    const bool done = toStandardOutput ? copyToStandardOutput(target, &error)
                                       : commitOutput(target, job.output, options.force, &error);
    // By name: gone whether or not the commit left a second link to it.
    removeTree(target.c_str());
    if (!done) {
        console().line(outputName(job.output) + ": " + error);
        return false;
    }
    if (options.verbose) {
        if (images == 0) images = imageCount(source);
        console().line(inputName(job.input) + " -> " + outputName(job.output) + " (" + std::to_string(size) +
                       " bytes" + (images > 1 ? "; the first of " + std::to_string(images) + " images" : "") + ")");
    }
    return true;
}

// Whether the first bytes of standard input can begin a source the run can
// read; anything else is refused as soon as they have arrived, not after
// the whole stream has been copied. Too few bytes to tell are left to the
// library to refuse.
bool libraryKindHeader(const unsigned char* header, std::size_t length) {
    return length < kSignatureLength || imageFormatOf(header, length) == ImageFormat::Tiff;
}

bool readableHeader(const unsigned char* header, std::size_t length) {
    return length < kSignatureLength || imageFormatOf(header, length) != ImageFormat::Unknown;
}

enum class Spooled { Ready, Stopped, Failed };

// Copies standard input into the working directory, where the library can
// read it as a file. A stream of no kind the run reads is cut at its
// header, which is then refused as the whole would be.
Spooled spoolInput(const WorkArea& work, const Options& options) {
    std::string error;
    bool noSpace = false;
    const auto accepted = options.strict || !readsOtherInputs() ? libraryKindHeader : readableHeader;
    switch (spoolStandardInput(work.spooledInput(), kSignatureLength, accepted, &error, &noSpace)) {
    case SpoolResult::Complete:
    case SpoolResult::Refused: return Spooled::Ready;
    case SpoolResult::Stopped: removeTree(work.spooledInput().c_str()); return Spooled::Stopped;
    case SpoolResult::Failed: break;
    }
    removeTree(work.spooledInput().c_str());
    console().line("standard input: " + (noSpace ? std::string(kNoSpaceInWorkDir) : error));
    return Spooled::Failed;
}

void serveQueue(Shared& shared, std::size_t slot) {
    while (stopSignal.load() == 0) {
        const std::size_t position = shared.next.fetch_add(1);
        if (position >= shared.queue.size()) break;
        shared.started.fetch_add(1);
        const Job& job = (*shared.jobs)[shared.queue[position]];
        if (convertOne(job, slot, shared)) {
            shared.converted.fetch_add(1);
        } else {
            shared.failed.fetch_add(1);
        }
    }
    const std::lock_guard<std::mutex> lock(shared.doneMutex);
    --shared.running;
    shared.doneSignal.notify_all();
}

// Rounded up, so that files still to do never read as no time left.
std::string timeLeftText(double seconds) {
    const long long whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%lld s", whole);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

std::string progressText(const Shared& shared, std::size_t total, double elapsed) {
    const std::size_t done = shared.converted.load() + shared.failed.load();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "[%zu/%zu] %zu failed, %.1f files/s", done, total, shared.failed.load(), rate);
    std::string line = text;
    line += rate > 0 ? ", " + timeLeftText(static_cast<double>(total - done) / rate) + " left" : ", time left unknown";
    return line;
}

// Queues every job that is not refused. Every refusal is made before any
// work is done.
void queueJobs(const std::vector<Job>& jobs, bool force, Shared& shared, RunResult& result) {
    std::vector<FileIdentity> inputs;
    for (const Job& job : jobs) {
        inputs.push_back(job.input == kStandardStream ? standardInputIdentity() : fileIdentity(job.input));
    }
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        const std::string refused = refusal(jobs[index], jobs, inputs, force);
        if (!refused.empty()) {
            console().line(refused);
            ++result.failed;
        } else {
            shared.queue.push_back(index);
        }
    }
}

// Makes the staging directories of the queued outputs; a job whose output
// directory takes none is refused.
void prepareStaging(WorkArea& work, Shared& shared, RunResult& result) {
    std::vector<std::size_t> kept;
    std::map<std::string, std::string> unusable;
    for (const std::size_t index : shared.queue) {
        const Job& job = (*shared.jobs)[index];
        if (job.output == kStandardStream) {
            kept.push_back(index);
            continue;
        }
        const std::string parent = parentDirectory(job.output);
        std::string error;
        if (unusable.count(parent) == 0 && !work.addStaging(parent, &error)) unusable[parent] = error;
        if (unusable.count(parent) == 0) {
            kept.push_back(index);
        } else {
            console().line(job.output + ": cannot create a file in '" + parent + "': " + unusable[parent]);
            ++result.failed;
        }
    }
    shared.queue = std::move(kept);
}

void runWorker(Shared& shared, std::size_t slot) {
    keepStopSignalsFromThisThread();
    serveQueue(shared, slot);
}

// Starts a worker per slot as far as the system allows; when none can
// start, the calling thread does the work itself.
std::vector<std::thread> startWorkers(Shared& shared, unsigned slots, bool verbose) {
    std::vector<std::thread> threads;
    {
        const std::lock_guard<std::mutex> lock(shared.doneMutex);
        shared.running = slots;
    }
    for (unsigned slot = 0; slot < slots; ++slot) {
        try {
            threads.emplace_back(runWorker, std::ref(shared), slot);
        } catch (const std::exception&) {
            // A process or memory limit: the run goes on with fewer.
            break;
        }
    }
    if (threads.size() < slots && verbose) {
        console().line(std::to_string(threads.size()) + " of " + std::to_string(slots) +
                       " job thread(s) could start" + (threads.empty() ? "; converting on the main thread" : ""));
    }
    if (threads.empty()) {
        {
            const std::lock_guard<std::mutex> lock(shared.doneMutex);
            shared.running = 1;
        }
        serveQueue(shared, 0);
        return threads;
    }
    const std::lock_guard<std::mutex> lock(shared.doneMutex);
    shared.running -= slots - static_cast<unsigned>(threads.size());
    return threads;
}

// Waits for the workers, drawing the progress line when asked.
void waitForWorkers(Shared& shared, bool progress, std::chrono::steady_clock::time_point start) {
    const bool terminal = standardErrorIsTerminal();
    // Each worker that ends wakes the loop below early; lines are still
    // drawn at most once per interval, counted from the last one, so a log
    // gets at most one a second.
    const auto interval = terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    bool drawn = false;
    auto lastDrawn = start;
    {
        std::unique_lock<std::mutex> lock(shared.doneMutex);
        while (shared.running > 0) {
            shared.doneSignal.wait_until(lock, lastDrawn + interval);
            const auto now = std::chrono::steady_clock::now();
            if (now < lastDrawn + interval) continue;
            if (progress && shared.running > 0) {
                const std::chrono::duration<double> elapsed = now - start;
                lock.unlock();
                console().progress(progressText(shared, shared.queue.size(), elapsed.count()), terminal);
                lock.lock();
                drawn = true;
            }
            lastDrawn = now;
        }
    }
    if (progress) {
        // A log gets the final count too, unless a line went out less than
        // a second ago (the summary line follows either way); a terminal
        // line is wiped for the summary.
        const auto now = std::chrono::steady_clock::now();
        if (!terminal && (!drawn || now >= lastDrawn + interval)) {
            const std::chrono::duration<double> elapsed = now - start;
            console().progress(progressText(shared, shared.queue.size(), elapsed.count()), false);
        }
        console().endProgress();
    }
}

// Whatever way the run ends, what it made goes.
struct RemovedAtEnd {
    ~RemovedAtEnd() { leftovers().removeAtEnd(); }
};

}  // namespace

void reportLine(const std::string& text) { console().line(text); }

RunResult runConversions(const std::vector<Job>& jobs, const Options& options) {
    RunResult result;
    Shared shared;
    shared.jobs = &jobs;
    shared.options = &options;
    queueJobs(jobs, options.force, shared, result);
    if (shared.queue.empty()) return result;

    const RemovedAtEnd removedAtEnd;
    const unsigned slots =
        static_cast<unsigned>(std::min<std::size_t>(options.jobs == 0 ? 1 : options.jobs, shared.queue.size()));
    WorkArea work;
    std::string error;
    if (!work.create(options.workParent, slots, &error)) {
        console().line(error);
        result.failed += shared.queue.size();
        return result;
    }
    shared.work = &work;
    prepareStaging(work, shared, result);
    if (shared.queue.empty()) return result;
    const bool readsStandardInput =
        std::any_of(shared.queue.begin(), shared.queue.end(),
                    [&](std::size_t index) { return jobs[index].input == kStandardStream; });

    // Conversions side by side already keep the processors busy: more
    // main-image threads each would only oversubscribe them. The library
    // reads the count when each conversion starts.
    const unsigned mainImageThreads = options.threads != 0 ? options.threads : (slots > 1 ? 1 : 0);
    if (mainImageThreads != 0) setEnvironment("TAVIN_THREADS", std::to_string(mainImageThreads));
    if (options.verbose) {
        console().line("working directory " + work.root() + ", " + std::to_string(slots) + " job(s)" +
                       (mainImageThreads != 0 ? ", " + std::to_string(mainImageThreads) + " main-image thread(s) each" : ""));
    }

    // Everything a second signal must remove is known now; a signal that
    // came while setting up is taken here.
    leftovers().prepareLastLines();
    watchStopSignals(onStopSignal);

    if (readsStandardInput) {
        // The one-conversion form is the only one that reads standard input.
        const Spooled spooled = spoolInput(work, options);
        if (spooled == Spooled::Failed) result.failed += shared.queue.size();
        if (spooled == Spooled::Stopped) {
            result.notStarted = shared.queue.size();
            result.stopSignal = stopSignal.load();
        }
        if (spooled != Spooled::Ready) return result;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads = startWorkers(shared, slots, options.verbose);
    waitForWorkers(shared, options.progress, start);
    for (std::thread& thread : threads) thread.join();

    result.converted = shared.converted.load();
    result.failed += shared.failed.load();
    result.notStarted = shared.queue.size() - shared.started.load();
    result.stopSignal = stopSignal.load();
    return result;
}

}  // namespace tavin_convert
