// Linked into every GoogleTest program of the Windows build. Under wine, a
// process that ends while one of its threads is still being started can
// crash in wine's own start of that thread (the wine process dies of SIGSEGV
// after every test passed). GoogleTest starts such a thread on Windows: the
// watcher of its thread-local values, started the first time a thread uses
// one (a SCOPED_TRACE, a skip, a failure), often in the last milliseconds of
// a process that runs a single test. So the run does not end before every
// thread of the process has reached its start routine.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

namespace {

// Threads that have reached their start routine (the loader's thread attach
// comes just before it) and not yet left it.
volatile LONG gStartedThreads = 1;  // the main thread

void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&gStartedThreads);
    if (reason == DLL_THREAD_DETACH) InterlockedDecrement(&gStartedThreads);
}

// The threads the system lists for this process, started or not; -1 when
// they cannot be listed.
int listedThreads() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
        entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);
    return count;
}

class ThreadsStartedAtExit : public ::testing::Environment {
public:
    void TearDown() override {
        // Bounded: a thread made to skip the attach would hold the run for
        // this long, not for ever.
        const ULONGLONG deadline = ::GetTickCount64() + 20000;
        for (;;) {
            const int listed = listedThreads();
            if (listed < 0 || listed <= gStartedThreads || ::GetTickCount64() > deadline) return;
            ::Sleep(1);
        }
    }
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ThreadsStartedAtExit);

}  // namespace

// The loader calls the image's TLS callbacks on every thread attach and
// detach; mingw-w64's start-up code lists those in the .CRT$XL* sections.
extern "C" __attribute__((section(".CRT$XLT"), used)) const PIMAGE_TLS_CALLBACK tavinThreadEvents = onThreadEvent;
