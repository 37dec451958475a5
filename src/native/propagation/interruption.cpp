// The pacing of interrupt checks between steps.
#include "propagation/interruption.hpp"

namespace excitation_trelvane {

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(100);
// Clock reads aim at one per millisecond: frequent enough to keep the checks near their interval,
// rare enough to cost nothing beside the steps in between.
constexpr auto kReadInterval = std::chrono::milliseconds(1);
constexpr std::int64_t kMaxStepsPerRead = std::int64_t{1} << 40;

}  // namespace

InterruptPacer::InterruptPacer(const InterruptCheck& check)
    : check_(check), active_(static_cast<bool>(check)), last_read_(Clock::now()),
      last_check_(last_read_) {}

void InterruptPacer::read_clock() {
    const Clock::time_point now = Clock::now();
    const Clock::duration since_read = now - last_read_;
    last_read_ = now;
    steps_since_read_ = 0;
    if (since_read < kReadInterval && steps_per_read_ < kMaxStepsPerRead) {
        steps_per_read_ *= 2;
    } else if (since_read > 4 * kReadInterval && steps_per_read_ > 1) {
        steps_per_read_ /= 2;
    }
    if (now - last_check_ >= kCheckInterval) {
        last_check_ = now;
        check_();
    }
}

}  // namespace excitation_trelvane
