#include "runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "failure_text.h"
#include "options.h"
#include "tavin/tavin.h"

namespace tavin_convert {

namespace {

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void onStopSignal(int signalNumber) {
    int none = 0;
    stopSignal.compare_exchange_strong(none, signalNumber);
}

// stderr shared by the workers and the progress line: a message first wipes
// the progress line, which the next update draws again.
class Console {
public:
    void line(const std::string& text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string out = progressShown_ ? "\r\033[K" : "";
        out += "tavin-convert: " + text + "\n";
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

Console& console() {
    static Console instance;
    return instance;
}

std::string systemError() { return std::strerror(errno); }

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The run's private directory with one subdirectory per job slot; removed
// with whatever the library may have left in it.
class WorkArea {
public:
    bool create(const std::string& parent, unsigned slots, std::string* error) {
        std::string pattern = parent + "/tavin-convert-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot make a working directory in '" + parent + "': " + systemError();
            return false;
        }
        root_ = pattern;
        for (unsigned slot = 0; slot < slots; ++slot) {
            std::string dir = root_ + "/" + std::to_string(slot);
            if (::mkdir(dir.c_str(), 0700) != 0) {
                *error = "cannot make a working directory '" + dir + "': " + systemError();
                return false;
            }
            slots_.push_back(std::move(dir));
        }
        return true;
    }

    const std::string& root() const { return root_; }
    const std::string& slot(std::size_t index) const { return slots_[index]; }

    ~WorkArea() {
        for (const std::string& dir : slots_) removeDirectory(dir);
        if (!root_.empty()) ::rmdir(root_.c_str());
    }

private:
    static void removeDirectory(const std::string& dir) {
        if (DIR* listing = ::opendir(dir.c_str())) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
            }
            ::closedir(listing);
        }
        ::rmdir(dir.c_str());
    }

    std::string root_;
    std::vector<std::string> slots_;
};

struct Shared {
    const std::vector<Job>* jobs = nullptr;
    std::vector<std::size_t> queue;
    const RunSettings* settings = nullptr;
    const WorkArea* work = nullptr;
    mode_t outputMode = 0644;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> converted{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> started{0};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    unsigned running = 0;
};

// Moves the finished file into place. Without force a hard link is the
// no-clobber rename: it fails if the output appeared in the meantime.
bool commitOutput(const std::string& temporary, const std::string& output, bool force, std::string* error) {
    if (force) {
        if (::rename(temporary.c_str(), output.c_str()) == 0) return true;
        *error = "cannot rename the finished file into place: " + systemError();
        return false;
    }
    if (::link(temporary.c_str(), output.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return true;
    }
    if (errno == EEXIST) {
        *error = "already exists; not replaced (use -f to replace it)";
        return false;
    }
    // File systems without hard links: check, then rename.
    if (exists(output)) {
        *error = "already exists; not replaced (use -f to replace it)";
        return false;
    }
    if (::rename(temporary.c_str(), output.c_str()) == 0) return true;
    *error = "cannot rename the finished file into place: " + systemError();
    return false;
}

struct LibraryOutcome {
    Step step = Step::Create;
    std::uint16_t status = TAVIN_STATUS_OK;
};

// One context per conversion: a context that made its file accepts only
// Tavin_Delete.
LibraryOutcome runLibrary(const Job& job, const RunSettings& settings, const std::string& workDir,
                          const std::string& target) {
    ExifContext* context = nullptr;
    LibraryOutcome outcome{Step::Create, Tavin_Create(&context, workDir.c_str())};
    if (outcome.status == TAVIN_STATUS_OK) {
        outcome = {Step::SetSource, Tavin_SetTmpFilePath(context, job.input.c_str())};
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
        outcome = {Step::Convert, Tavin_DoMakeTonveraFile(context, target.c_str())};
    }
    if (context != nullptr) Tavin_Delete(context);
    return outcome;
}

bool convertOne(const Job& job, const std::string& workDir, Shared& shared) {
    const RunSettings& settings = *shared.settings;
    // The library writes under a name of our own next to the output, so the
    // output appears whole or not at all.
    std::string temporary = directoryOf(job.output) + "/.tavin-convert-XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) {
        console().line(job.output + ": cannot create a file in '" + directoryOf(job.output) + "': " + systemError());
        return false;
    }
    ::close(descriptor);

    const LibraryOutcome outcome = runLibrary(job, settings, workDir, temporary);
    if (outcome.status != TAVIN_STATUS_OK) {
        ::unlink(temporary.c_str());
        console().line(job.input + ": " + describeFailure(outcome.step, outcome.status, {job.input, temporary}));
        return false;
    }
    ::chmod(temporary.c_str(), shared.outputMode);
    std::string error;
    if (!commitOutput(temporary, job.output, settings.force, &error)) {
        ::unlink(temporary.c_str());
        console().line(job.output + ": " + error);
        return false;
    }
    if (settings.verbose) {
        struct stat info {};
        const long long size = ::stat(job.output.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
        console().line(job.input + " -> " + job.output + " (" + std::to_string(size) + " bytes)");
    }
    return true;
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

std::string minutesAndSeconds(double seconds) {
    const long long whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string progressText(const Shared& shared, std::size_t total, double elapsed) {
    const std::size_t done = shared.converted.load() + shared.failed.load();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "[%zu/%zu] %zu failed, %.1f files/s", done, total, shared.failed.load(), rate);
    std::string line = text;
    line += rate > 0 ? ", " + minutesAndSeconds(static_cast<double>(total - done) / rate) + " left" : ", time left unknown";
    return line;
}

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: the library's reads and writes must not see EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signalNumber, &action, nullptr);
}

void reportLine(const std::string& text) { console().line(text); }

RunResult runConversions(const std::vector<Job>& jobs, const RunSettings& settings) {
    RunResult result;
    Shared shared;
    shared.jobs = &jobs;
    shared.settings = &settings;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    shared.outputMode = static_cast<mode_t>(0666 & ~mask);

    // An existing output is refused before any work is done.
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        if (!settings.force && exists(jobs[index].output)) {
            console().line(jobs[index].output + ": already exists; not replaced (use -f to replace it)");
            ++result.failed;
        } else {
            shared.queue.push_back(index);
        }
    }
    if (shared.queue.empty()) return result;

    const unsigned slots =
        static_cast<unsigned>(std::min<std::size_t>(settings.jobs == 0 ? 1 : settings.jobs, shared.queue.size()));
    WorkArea work;
    std::string error;
    if (!work.create(settings.workParent, slots, &error)) {
        console().line(error);
        result.setupFailed = true;
        result.failed += shared.queue.size();
        return result;
    }
    shared.work = &work;
    if (settings.verbose) {
        console().line("working directory " + work.root() + ", " + std::to_string(slots) + " job(s)");
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    shared.running = slots;
    for (unsigned slot = 0; slot < slots; ++slot) threads.emplace_back(serveQueue, std::ref(shared), slot);

    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    {
        const auto interval = terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
        std::unique_lock<std::mutex> lock(shared.doneMutex);
        while (shared.running > 0) {
            shared.doneSignal.wait_for(lock, interval);
            if (settings.progress && shared.running > 0) {
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
                lock.unlock();
                console().progress(progressText(shared, shared.queue.size(), elapsed.count()), terminal);
                lock.lock();
            }
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (settings.progress) {
        // A log gets the final count too; a terminal line is wiped for the summary.
        if (!terminal) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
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
