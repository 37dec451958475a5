// The monitor's pace: one clock read per poll, a call about every 0.1 s.
#include "core/runs.hpp"

namespace trelvanic::ensemble {

namespace {
constexpr std::chrono::milliseconds kMonitorPeriod{100};
}

MonitorPacer::MonitorPacer(const Monitor& monitor)
    : monitor_(monitor), next_(std::chrono::steady_clock::now() + kMonitorPeriod) {}

void MonitorPacer::call(double steps_done) {
    monitor_(steps_done);
    next_ = std::chrono::steady_clock::now() + kMonitorPeriod;
}

}  // namespace trelvanic::ensemble
