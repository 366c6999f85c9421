#pragma once

#include <cstddef>
#include <future>
#include <utility>

namespace corvane {

// From this many lines a write's work that reads no database is worth a thread of its own;
// below it the thread costs more than the work.
inline constexpr std::size_t kWorkBesideFromLines = 1000;

// Work that reads no database, run on a thread of its own beside the write that waits for
// it; where no thread can be had it runs when its result is asked for. The future waits for
// the work when it goes, so declare it after everything the work reads.
template <class Work>
auto work_beside(Work&& work) {
    return std::async(std::launch::async | std::launch::deferred, std::forward<Work>(work));
}

}  // namespace corvane
