// Parallel kernels and fork(), for both extensions: GNU OpenMP's worker pool does not survive
// fork(), so a child process that enters a parallel region waits forever for threads that no
// longer exist. A child forked from a process that loaded an extension therefore runs every
// kernel on its calling thread, which gives the same results as the serial forms; the parent
// keeps its threads.
#pragma once

#include <pthread.h>

#include <atomic>

namespace trelvanic {

namespace fork_detail {
inline std::atomic<bool>& forked_flag() {
    static std::atomic<bool> forked{false};
    return forked;
}
inline void mark_forked_child() { forked_flag().store(true, std::memory_order_relaxed); }
}  // namespace fork_detail

// Registers, once per process, the handler that marks a forked child. Called at import.
inline void install_fork_handler() {
    static const int registered = pthread_atfork(nullptr, nullptr, fork_detail::mark_forked_child);
    (void)registered;
}

// True in a process forked from one that had loaded the module.
inline bool in_forked_child() { return fork_detail::forked_flag().load(std::memory_order_relaxed); }

// The thread count a parallel kernel may use: `requested`, or 1 in a forked child.
inline int usable_threads(int requested) { return in_forked_child() ? 1 : requested; }

}  // namespace trelvanic
