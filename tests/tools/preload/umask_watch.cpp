// Preloaded into tavin-convert by its tests: notes every umask() call made
// while the process has more than one thread, when a change of the process
// umask would reach files other threads are creating. Each call is also
// slowed, so that a change that does happen is seen by those files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int threadCount() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

void note(const char* line) {
    const char* log = std::getenv("TAVIN_UMASK_LOG");
    if (log == nullptr) return;
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line, std::strlen(line));
    static_cast<void>(written);
    ::close(fd);
}

// The log's first line shows that the watch is in place.
__attribute__((constructor)) void announce() { note("watching\n"); }

}  // namespace

extern "C" mode_t umask(mode_t mask) {
    if (threadCount() > 1) note("umask called while other threads run\n");
    ::usleep(20000);
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}
