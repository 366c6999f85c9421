#pragma once

// A file layer over the system's own whose writes and syncs fail from a chosen call on: an
// I/O error injected inside a window, as SQLite's own tests inject them. A connection takes
// it with "?vfs=failing-writes" in a "file:" URI, or every new one while a
// FailingWritesByDefault lives. For the whole test program it is the default layer, beneath
// the service's own (state/database_identity.cpp), installed before the first test: its
// faults come from below the service's layer, as a disk's would, in whatever order the tests
// run, and a file it does not count passes through untouched.

#include <functional>

namespace corvane::testing::failing_writes {

// Registers the layer once (done before the first test); later calls do nothing.
void install();

// A persistent fault fails its call and every later one of its kind (a disk gone); a
// transient one fails that call alone.
enum class Lasting { persistent, transient };

// From now on, counted afresh, the `nth_write`-th write fails with SQLITE_IOERR_WRITE, and
// the `nth_sync`-th sync with SQLITE_IOERR_FSYNC; 0 fails none of that kind.
void fail_at(int nth_write, int nth_sync, Lasting lasting = Lasting::persistent);
// The same, counting only the calls made while `inside` says yes: for a window that the test
// sees from outside only, such as a file that is gone while the window is open.
void fail_at(int nth_write, int nth_sync, Lasting lasting, std::function<bool()> inside);
inline void fail_every_write_and_sync() { fail_at(1, 1); }
// Disarms the faults and lets the window go.
void stop_failing();

// Whether a write or sync has failed since the last fail_at.
bool failed_any();

// While one lives, files opened without naming a layer are counted (and may fail); the
// last one's end stops the failing. No registration changes.
class FailingWritesByDefault {
public:
    FailingWritesByDefault();
    ~FailingWritesByDefault();
    FailingWritesByDefault(const FailingWritesByDefault&) = delete;
    FailingWritesByDefault& operator=(const FailingWritesByDefault&) = delete;
};

}  // namespace corvane::testing::failing_writes
