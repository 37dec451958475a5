// The monitor's pace: one clock read per poll, a call about every 0.1 s.
#include "core/runs.hpp"
#include "core/tuning.hpp"

namespace trelvanic::ensemble {

MonitorPacer::MonitorPacer(const Monitor& monitor)
    : monitor_(monitor), next_(std::chrono::steady_clock::now() + tuning::kMonitorPeriod) {}

void MonitorPacer::call(double steps_done) {
    monitor_(steps_done);
    next_ = std::chrono::steady_clock::now() + tuning::kMonitorPeriod;
}

}  // namespace trelvanic::ensemble
