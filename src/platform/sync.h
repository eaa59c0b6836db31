// The mutex and condition variable the main image's threads share. On
// Windows they are the system's slim reader/writer lock and condition
// variable, which wait in the kernel only when they must (under wine
// without a round trip to its server, as the C++ runtime's do there);
// elsewhere the standard ones.
#pragma once

#include <mutex>

#if defined(_WIN32)
#include "platform/windows_api.h"
#else
#include <condition_variable>
#endif

namespace tavin {

#if defined(_WIN32)

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    SRWLOCK* native() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    void wait(std::unique_lock<Mutex>& lock) { SleepConditionVariableSRW(&variable_, lock.mutex()->native(), INFINITE, 0); }
    template <typename Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate done) {
        while (!done()) wait(lock);
    }
    void notify_one() { WakeConditionVariable(&variable_); }
    void notify_all() { WakeAllConditionVariable(&variable_); }

private:
    CONDITION_VARIABLE variable_ = CONDITION_VARIABLE_INIT;
};

#else

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;

#endif

}  // namespace tavin
