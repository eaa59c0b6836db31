#include "runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "failure_text.h"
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

private:
    std::mutex mutex_;
    bool progressShown_ = false;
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

// Everything the run has made that a second signal must remove: the working
// directory and the private directories next to the outputs. Making,
// committing and removing such a directory happen under the one lock, so a
// run ended at once leaves either a complete output or nothing.
class Leftovers {
public:
    bool make(const std::string& parent, const std::string& prefix, std::string* made, std::string* error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!makePrivateDirectory(parent, prefix, made, error)) return false;
        paths_.push_back(*made);
        return true;
    }

    // Runs step, then removes the directory and everything in it.
    template <typename Step>
    bool finish(const std::string& dir, Step step) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const bool done = step();
        removeTree(dir);
        paths_.erase(std::remove(paths_.begin(), paths_.end(), dir), paths_.end());
        return done;
    }

    bool remove(const std::string& dir) {
        return finish(dir, [] { return true; });
    }

    // Keeps the lock to the end: no worker makes or commits anything more.
    [[noreturn]] void removeAllAndExit(int signalNumber) {
        mutex_.lock();
        // A conversion still running may create a file in a directory
        // between its emptying and its removal; once removed, it cannot.
        for (int attempt = 0; attempt < 100; ++attempt) {
            bool allGone = true;
            for (const std::string& path : paths_) allGone = removeTree(path) && allGone;
            if (allGone) break;
        }
        console().line("stopped at once by a second signal (" + signalName(signalNumber) +
                       "); unfinished conversions removed");
        exitAtOnce(signalExitStatus(signalNumber));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

// Never destroyed, for the same reason as console().
Leftovers& leftovers() {
    static Leftovers* const instance = new Leftovers;
    return *instance;
}

void onStopSignal(int signalNumber, int count) {
    if (count == 1) {
        stopSignal.store(signalNumber);
        return;
    }
    leftovers().removeAllAndExit(signalNumber);
}

// The run's private directory with one subdirectory per job slot; removed
// with whatever the library may have left in it.
class WorkArea {
public:
    bool create(const std::string& parent, unsigned slots, std::string* error) {
        std::string reason;
        if (!leftovers().make(parent, "tavin-convert-", &root_, &reason)) {
            *error = "cannot make a working directory in '" + parent + "': " + reason;
            return false;
        }
        for (unsigned slot = 0; slot < slots; ++slot) {
            std::string dir = joinPath(root_, std::to_string(slot));
            if (!makeDirectory(dir)) {
                *error = "cannot make a working directory '" + dir + "': " + lastSystemError();
                return false;
            }
            slots_.push_back(std::move(dir));
        }
        return true;
    }

    const std::string& root() const { return root_; }
    const std::string& slot(std::size_t index) const { return slots_[index]; }
    // Short names directly below the root, where the library's path limit
    // leaves room for them at the longest working directory.
    std::string spooledInput() const { return joinPath(root_, "in.tif"); }
    std::string standardOutputFile() const { return joinPath(root_, "out.jpg"); }

    ~WorkArea() {
        if (!root_.empty()) leftovers().remove(root_);
    }

private:
    std::string root_;
    std::vector<std::string> slots_;
};

struct Shared {
    const std::vector<Job>* jobs = nullptr;
    std::vector<std::size_t> queue;
    const RunSettings* settings = nullptr;
    const WorkArea* work = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> converted{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> started{0};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    unsigned running = 0;
};

// The copy of a source in another format, in the job's working directory:
// shorter than the library's own temporary names there, so it fits wherever
// they do.
const char* const kCopyName = "copy.tif";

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
    const FileKind kind = fileKind(job.output, false);
    if (!replaceable(kind)) return job.output + ": " + notRegular(kind) + "; not replaced";
    if (!force && kind != FileKind::Missing) return job.output + ": " + kAlreadyExists;
    return {};
}

struct LibraryOutcome {
    Step step = Step::Create;
    std::uint16_t status = TAVIN_STATUS_OK;
    bool noSpace = false;
};

// One context per conversion: a context that made its file accepts only
// Tavin_Delete.
LibraryOutcome runLibrary(const std::string& source, const RunSettings& settings, const std::string& workDir,
                          const std::string& target) {
    ExifContext* context = nullptr;
    LibraryOutcome outcome{Step::Create, Tavin_Create(&context, workDir.c_str())};
    if (outcome.status == TAVIN_STATUS_OK) {
        outcome = {Step::SetSource, Tavin_SetTmpFilePath(context, source.c_str())};
    }
    if (outcome.status == TAVIN_STATUS_OK) {
        outcome = {Step::SetBaseParameters,
                   Tavin_SetExifBaseParam(context, settings.software.c_str(), settings.quality)};
    }
    if (outcome.status == TAVIN_STATUS_OK) {
        outcome = {Step::SetScene, Tavin_SetSceneID(context, static_cast<std::uint16_t>(settings.scene),
                                                    static_cast<std::uint16_t>(settings.sceneOption))};
    }
    if (outcome.status == TAVIN_STATUS_OK) {
        // The library reports a failed write only by its status; the
        // system's reason, when the call leaves one, tells a full volume.
        clearLastSystemError();
        outcome = {Step::Convert, Tavin_DoMakeTonveraFile(context, target.c_str())};
        outcome.noSpace = outcome.status != TAVIN_STATUS_OK && lastErrorWasNoSpace();
    }
    if (context != nullptr) Tavin_Delete(context);
    return outcome;
}

// A source the library refused as not of its kind, or whose pixels it could
// not read, may still be an image the tool reads some other way.
bool mayReadOtherwise(const LibraryOutcome& outcome, const RunSettings& settings) {
    return !settings.strict && readsOtherInputs() && outcome.step == Step::Convert &&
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
ConvertedCopy convertCopy(const std::string& source, const RunSettings& settings, const std::string& workDir,
                          const std::string& target) {
    ConvertedCopy converted;
    const std::string copy = joinPath(workDir, kCopyName);
    removeTree(target);
    converted.made = writePlainCopy(source, copy);
    if (converted.made.result != PlainCopy::Result::Written) return converted;
    converted.outcome = runLibrary(copy, settings, workDir, target);
    if (converted.outcome.status != TAVIN_STATUS_OK) {
        const FailureContext context{copy, target, converted.outcome.noSpace, false, false};
        converted.failure = describeFailure(converted.outcome.step, converted.outcome.status, context);
    }
    removeTree(copy);
    return converted;
}

bool convertOne(const Job& job, const std::string& workDir, Shared& shared) {
    const RunSettings& settings = *shared.settings;
    const bool toStandardOutput = job.output == kStandardStream;
    const std::string source = job.input == kStandardStream ? shared.work->spooledInput() : job.input;

    // The library writes into a private directory next to the output, so the
    // output appears whole or not at all, and whatever the library makes on
    // the way stays in that directory.
    std::string staging;
    std::string target = shared.work->standardOutputFile();
    if (!toStandardOutput) {
        const std::string parent = parentDirectory(job.output);
        std::string error;
        if (!leftovers().make(parent, ".tavin-convert-", &staging, &error)) {
            console().line(job.output + ": cannot create a file in '" + parent + "': " + error);
            return false;
        }
        target = joinPath(staging, "out.jpg");
    }
    const auto discard = [&] {
        if (toStandardOutput) {
            removeTree(target);
        } else {
            leftovers().remove(staging);
        }
    };

    LibraryOutcome outcome = runLibrary(source, settings, workDir, target);
    unsigned images = 0;
    if (outcome.status != TAVIN_STATUS_OK && mayReadOtherwise(outcome, settings)) {
        const ConvertedCopy copy = convertCopy(source, settings, workDir, target);
        if (copy.made.result == PlainCopy::Result::Refused) {
            discard();
            console().line(inputName(job.input) + ": " + describeUnconverted(copy.made.text, outcome.status));
            return false;
        }
        if (copy.made.result == PlainCopy::Result::Written) {
            outcome = copy.outcome;
            images = copy.made.images;
            if (outcome.status != TAVIN_STATUS_OK) {
                discard();
                console().line(inputName(job.input) + ": " + copy.failure);
                return false;
            }
        } else if (!copy.made.text.empty() && outcome.status == TAVIN_STATUS_FILE) {
            // The reading library's own words say more than the status.
            discard();
            console().line(inputName(job.input) + ": " + describeUnconverted(copy.made.text, outcome.status));
            return false;
        }
    }
    if (outcome.status != TAVIN_STATUS_OK) {
        discard();
        const FailureContext context{source, target, outcome.noSpace, settings.strict || !readsOtherInputs()};
        console().line(inputName(job.input) + ": " + describeFailure(outcome.step, outcome.status, context));
        return false;
    }
    const long long size = fileSize(target);
    std::string error;
    bool done = false;
    if (toStandardOutput) {
        done = copyToStandardOutput(target, &error);
        discard();
    } else {
        done = leftovers().finish(staging, [&] { return commitOutput(target, job.output, settings.force, &error); });
    }
    if (!done) {
        console().line(outputName(job.output) + ": " + error);
        return false;
    }
    if (settings.verbose) {
        if (images == 0) images = imageCount(source);
        console().line(inputName(job.input) + " -> " + outputName(job.output) + " (" + std::to_string(size) +
                       " bytes" + (images > 1 ? "; the first of " + std::to_string(images) + " images" : "") + ")");
    }
    return true;
}

// Copies standard input into the working directory, where the library can
// read it as a file.
bool spoolInput(const WorkArea& work) {
    std::string error;
    bool noSpace = false;
    if (spoolStandardInput(work.spooledInput(), &error, &noSpace)) return true;
    console().line("standard input: " + (noSpace ? std::string(kNoSpaceInWorkDir) : error));
    return false;
}

void serveQueue(Shared& shared, std::size_t slot) {
    while (stopSignal.load() == 0) {
        const std::size_t position = shared.next.fetch_add(1);
        if (position >= shared.queue.size()) break;
        shared.started.fetch_add(1);
        const Job& job = (*shared.jobs)[shared.queue[position]];
        if (convertOne(job, shared.work->slot(slot), shared)) {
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

}  // namespace

void installStopHandlers() { watchStopSignals(onStopSignal); }

void reportLine(const std::string& text) { console().line(text); }

RunResult runConversions(const std::vector<Job>& jobs, const RunSettings& settings) {
    RunResult result;
    Shared shared;
    shared.jobs = &jobs;
    shared.settings = &settings;

    // Every refusal is made before any work is done.
    std::vector<FileIdentity> inputs;
    for (const Job& job : jobs) {
        inputs.push_back(job.input == kStandardStream ? standardInputIdentity() : fileIdentity(job.input));
    }
    bool readsStandardInput = false;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        const std::string refused = refusal(jobs[index], jobs, inputs, settings.force);
        if (!refused.empty()) {
            console().line(refused);
            ++result.failed;
        } else {
            shared.queue.push_back(index);
            readsStandardInput = readsStandardInput || jobs[index].input == kStandardStream;
        }
    }
    if (shared.queue.empty()) return result;

    const unsigned slots =
        static_cast<unsigned>(std::min<std::size_t>(settings.jobs == 0 ? 1 : settings.jobs, shared.queue.size()));
    WorkArea work;
    std::string error;
    if (!work.create(settings.workParent, slots, &error)) {
        console().line(error);
        result.failed += shared.queue.size();
        return result;
    }
    shared.work = &work;
    // Conversions side by side already keep the processors busy: more
    // main-image threads each would only oversubscribe them. The library
    // reads the count when each conversion starts.
    const unsigned mainImageThreads = settings.threads != 0 ? settings.threads : (slots > 1 ? 1 : 0);
    if (mainImageThreads != 0) setEnvironment("TAVIN_THREADS", std::to_string(mainImageThreads));
    if (settings.verbose) {
        console().line("working directory " + work.root() + ", " + std::to_string(slots) + " job(s)" +
                       (mainImageThreads != 0 ? ", " + std::to_string(mainImageThreads) + " main-image thread(s) each" : ""));
    }
    if (readsStandardInput && !spoolInput(work)) {
        // The one-conversion form is the only one that reads standard input.
        result.failed += shared.queue.size();
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    shared.running = slots;
    for (unsigned slot = 0; slot < slots; ++slot) threads.emplace_back(serveQueue, std::ref(shared), slot);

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
            if (settings.progress && shared.running > 0) {
                const std::chrono::duration<double> elapsed = now - start;
                lock.unlock();
                console().progress(progressText(shared, shared.queue.size(), elapsed.count()), terminal);
                lock.lock();
                drawn = true;
            }
            lastDrawn = now;
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (settings.progress) {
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

    result.converted = shared.converted.load();
    result.failed += shared.failed.load();
    result.notStarted = shared.queue.size() - shared.started.load();
    result.stopSignal = stopSignal.load();
    return result;
}

}  // namespace tavin_convert
