// Stopping a running propagation from outside. An entry hands its propagator a check that may
// throw; the propagator calls it on its calling thread between steps, never inside a parallel
// region, about every 0.1 s of stepping, and the exception unwinds the propagation, releasing
// its buffers. What the check looks at is the entry's business (the bindings run pending signal
// handlers), so this layer stays free of the interpreter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace excitation_trelvane {

// Throws to stop the propagation; an empty check never stops it.
using InterruptCheck = std::function<void()>;

// Calls a check about every 0.1 s of steps. Steps range from nanoseconds to seconds, so the
// clock is read only every k-th step, with k adapted until reads come about every millisecond;
// a step then pays one counter increment and compare.
class InterruptPacer {
public:
    explicit InterruptPacer(const InterruptCheck& check);

    // Called once at the end of every step.
    void step_done() {
        if (!active_ || ++steps_since_read_ < steps_per_read_) return;
        read_clock();
    }

private:
    using Clock = std::chrono::steady_clock;

    void read_clock();

    const InterruptCheck& check_;
    const bool active_;
    std::int64_t steps_since_read_ = 0;
    std::int64_t steps_per_read_ = 1;
    Clock::time_point last_read_;
    Clock::time_point last_check_;
};

}  // namespace excitation_trelvane
