// What every run shares: its monitor and the pace of its calls, the failures it reports as facts,
// and the counts it returns.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/types.hpp"

namespace trelvanic::ensemble {

// Called on the driver's calling thread, outside any parallel region, about every 0.1 s of work,
// with the progress in grid steps. A monitor may throw to stop the run: the exception passes
// through the driver as it is.
using Monitor = std::function<void(double steps_done)>;

// A member's norm left the bounds the run set for it, or stopped being finite: at `time`, the
// norm `norm` of member `member`, which started at `initial_norm`, crossed `bound` (above it:
// grew; below it: fell; a norm that is not a number is taken to have grown). Facts only: the
// callers word them.
struct NormOutOfBounds : std::runtime_error {
    NormOutOfBounds(Index member, double time, double norm, double initial_norm, double bound);
    Index member;
    double time;
    double norm;
    double initial_norm;
    double bound;
};

// The step an adaptive run needed at `time` fell below what the time axis resolves: the size
// it came to, the tolerances, and whether the step limits (max_step and the controls' strength)
// rather than the tolerance forced it that low. `member` is the member whose error set the
// step, or -1 where no error did.
struct StepSizeUnderflow : std::runtime_error {
    StepSizeUnderflow(Index member, double time, double step, double rtol, double atol,
                      bool step_limited);
    Index member;
    double time;
    double step;
    double rtol;
    double atol;
    bool step_limited;
};

// What a run did: its accepted steps, the steps retried with a smaller size, and the products
// -i H x of the whole batch.
struct StepCounts {
    Index steps = 0;
    Index rejected_steps = 0;
    Index h_applications = 0;
};

// Paces the monitor: poll() is cheap enough to call after every step and calls the monitor
// about every 0.1 s of wall time.
class MonitorPacer {
  public:
    explicit MonitorPacer(const Monitor& monitor);
    // Calls the monitor when due.
    void poll(double steps_done) {
        if (monitor_ && std::chrono::steady_clock::now() >= next_) call(steps_done);
    }

  private:
    void call(double steps_done);
    const Monitor& monitor_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace trelvanic::ensemble
