// The facts a failed run reports; what() is a short account for C++ callers, the Python layer
// words them for users.
#include <cstdio>
#include <string>

#include "core/runs.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

namespace {

// Builds the messages of the run's exceptions in a fixed buffer, where snprintf cuts off longer
// text but still terminates it; the same values are also kept unformatted as fields.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

}  // namespace

// The base class is built before the fields, so the message must be formed from the parameters. 17
// significant digits identify a double exactly, which keeps a norm just past its bound
// distinguishable from it.
NormOutOfBounds::NormOutOfBounds(Index member_, double time_, double norm_, double initial_norm_,
                                 double bound_)
    : std::runtime_error(format("the norm of member %lld left its bound %.17g at t = %.17g: %.17g "
                                "(initially %.17g)",
                                static_cast<long long>(member_), bound_, time_, norm_,
                                initial_norm_)),
      member(member_),
      time(time_),
      norm(norm_),
      initial_norm(initial_norm_),
      bound(bound_) {}

// The message leaves out the member, which may be -1; callers read it from the field.
StepSizeUnderflow::StepSizeUnderflow(Index member_, double time_, double step_, double rtol_,
                                     double atol_, bool step_limited_)
    : std::runtime_error(format("the step size fell to %.17g at t = %.17g (rtol %g, atol %g%s)",
                                step_, time_, rtol_, atol_,
                                step_limited_ ? ", set by the step limits" : "")),
      member(member_),
      time(time_),
      step(step_),
      rtol(rtol_),
      atol(atol_),
      step_limited(step_limited_) {}

}  // namespace trelvanic::ensemble
