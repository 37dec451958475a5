// The adaptive DOP853 driver: step-size control shared by the batch, landing on save times.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ensemble/adaptive.hpp"
#include "ensemble/adaptive_steps.hpp"
#include "ensemble/dop853_tableau.hpp"

namespace excitation_trelvane::ensemble {

namespace {

// Step-size control: the new step is h * clamp(kSafety * error^(-1/8)), growing at most by
// kMaxFactor and shrinking at most by kMinFactor per attempt; right after a rejection it may not
// grow. A step reaching within 1 % of a save time is stretched to land on it.
constexpr double kSafety = 0.9;
constexpr double kMinFactor = 0.2;
constexpr double kMaxFactor = 10.0;
constexpr double kExponent = -1.0 / (dop853::kErrorOrder + 1);
constexpr double kLandingReach = 1.01;
// A step smaller than this many ulps of the time scale of the run cannot be resolved.
constexpr double kMinStepUlps = 10.0;

double step_factor(double error) {
    if (error == 0.0) return kMaxFactor;
    return std::clamp(kSafety * std::pow(error, kExponent), kMinFactor, kMaxFactor);
}

template <class... Args>
std::string format(const char* pattern, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// The stage vectors of one run: the state, its successor, one stage argument and the twelve
// stage derivatives, each two planes of N * B doubles.
class Workspace {
   public:
    Workspace(Index N, Index B) : length_(2 * N * B), data_(static_cast<std::size_t>(15 * length_)) {}
    Index length() const { return length_; }
    double* vector(int i) { return data_.data() + i * length_; }

   private:
    Index length_;
    std::vector<double> data_;
};

void check_run(const Dop853Run& run, Index B) {
    if ((run.state_count != 1 && run.state_count != B) ||
        (run.field.count != 1 && run.field.count != B)) {
        throw std::invalid_argument("state and field batch sizes must be 1 or the batch size");
    }
    const std::vector<double>& times = run.save_times;
    if (times.empty() || times.front() != 0.0 || !std::isfinite(times.back())) {
        throw std::invalid_argument("save times must start at 0 and be finite");
    }
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (!(times[i] > times[i - 1])) {
            throw std::invalid_argument("save times must increase strictly");
        }
    }
    if (run.field.pieces == 0 && times.size() > 1) {
        throw std::invalid_argument("a field without pieces allows only the save time 0");
    }
}

}  // namespace

AdaptiveStats propagate_dop853(const Dop853Run& run, SaveRecorder& recorder,
                               const Monitor& monitor) {
    using dop853::kStages;
    const Index N = run.H.dimension();
    const Index B = std::max(run.state_count, run.field.count);
    check_run(run, B);
    const Index plane = N * B;
    const SplineField& field = run.field;
    AdaptiveStats stats;

    Workspace work(N, B);
    double* y = work.vector(0);
    double* y_new = work.vector(1);
    double* argument = work.vector(2);
    double* k[kStages];
    for (int s = 0; s < kStages; ++s) k[s] = work.vector(3 + s);
    auto batch = [&](double* v) { return BatchRef{N, B, v, v + plane}; };

    load_members(run.psi0, run.state_count, batch(y));
    recorder.record(0, batch(y));
    const std::vector<double>& save_times = run.save_times;
    const Index T = static_cast<Index>(save_times.size());
    if (T == 1) {
        recorder.finish(batch(y));
        return stats;
    }

    std::vector<double> ex(static_cast<std::size_t>(field.count));
    std::vector<double> ey(static_cast<std::size_t>(field.count));
    auto derivative = [&](double t, const double* x, double* out) {
        adaptive::evaluate_spline(field, t, ex.data(), ey.data());
        apply_minus_i_h(run.H, FieldAt{ex.data(), ey.data(), field.count},
                        ConstBatchRef{N, B, x, x + plane}, batch(out), run.threads);
        ++stats.h_applications;
    };

    adaptive::MemberSums sums(N, B);
    std::vector<double> member(static_cast<std::size_t>(B));
    std::vector<double> norm2(static_cast<std::size_t>(B));
    std::vector<double> norm0(static_cast<std::size_t>(B));
    sums.scaled_squares(y, y, 0.0, 1.0, norm0.data(), run.threads);
    for (double& n : norm0) n = std::sqrt(n);

    const double t_end = save_times.back();
    derivative(0.0, y, k[0]);

    // Initial step (Hairer, Norsett & Wanner, II.4): a step that changes the state by about 1 %
    // of its scale, then one whose second-derivative estimate meets the tolerance; the smallest
    // over members.
    double h;
    {
        std::vector<double> d0(member.size()), d1(member.size()), d2(member.size());
        sums.scaled_squares(y, y, run.rtol, run.atol, d0.data(), run.threads);
        sums.scaled_squares(k[0], y, run.rtol, run.atol, d1.data(), run.threads);
        double h0 = t_end;
        for (Index b = 0; b < B; ++b) {
            const double a = std::sqrt(d0[b] / N), f = std::sqrt(d1[b] / N);
            h0 = std::min(h0, (a < 1e-5 || f < 1e-5) ? 1e-6 : 0.01 * a / f);
        }
        const double* f0 = k[0];
        adaptive::combine(y, &f0, &h0, 1, argument, work.length(), run.threads);
        derivative(h0, argument, k[1]);
        const double minus_one = -1.0;
        adaptive::combine(k[1], &f0, &minus_one, 1, y_new, work.length(), run.threads);
        sums.scaled_squares(y_new, y, run.rtol, run.atol, d2.data(), run.threads);
        h = std::min(100.0 * h0, t_end);
        for (Index b = 0; b < B; ++b) {
            const double f = std::sqrt(d1[b] / N), g = std::sqrt(d2[b] / N) / h0;
            const double h1 = (f <= 1e-15 && g <= 1e-15)
                                  ? std::max(1e-6, h0 * 1e-3)
                                  : std::pow(0.01 / std::max(f, g), 1.0 / (dop853::kErrorOrder + 1));
            h = std::min(h, h1);
        }
    }

    MonitorPacer pacer(monitor);
    const double grid_step = 2.0 * field.spacing;
    const double min_step = kMinStepUlps * std::numeric_limits<double>::epsilon() * t_end;
    double t = 0.0;
    Index next_save = 1;
    bool just_rejected = false;
    double coefs[kStages];
    const double* terms[kStages];
    while (next_save < T) {
        if (!(h >= min_step)) {
            throw StepSizeUnderflow(format(
                "the tolerance rtol=%g, atol=%g cannot be met at t = %.17g: the step size it "
                "needs fell below what the time axis resolves",
                run.rtol, run.atol, t));
        }
        const double t_save = save_times[static_cast<std::size_t>(next_save)];
        const bool landing = t + kLandingReach * h >= t_save;
        const double step = landing ? t_save - t : h;

        for (int s = 1; s < kStages; ++s) {
            int count = 0;
            for (int j = 0; j < s; ++j) {
                if (dop853::kA[s][j] == 0.0) continue;
                coefs[count] = step * dop853::kA[s][j];
                terms[count++] = k[j];
            }
            adaptive::combine(y, terms, coefs, count, argument, work.length(), run.threads);
            derivative(t + dop853::kC[s] * step, argument, k[s]);
        }
        sums.finish_step(y, k, step, run.rtol, run.atol, y_new, member.data(), norm2.data(),
                         run.threads);
        // A member whose error is not a number fails the step like an infinite error.
        double error = 0.0;
        for (Index b = 0; b < B; ++b) {
            error = std::isnan(member[b]) ? HUGE_VAL : std::max(error, member[b]);
        }

        if (error < 1.0) {
            const double t_new = landing ? t_save : t + step;
            for (Index b = 0; b < B; ++b) {
                const double norm = std::sqrt(norm2[b]);
                if (!(norm <= (1.0 + run.norm_growth_limit) * norm0[b])) {
                    throw NormGrowth(format(
                        "member %lld: the norm grew from %.17g to %.17g by t = %.17g",
                        static_cast<long long>(b), norm0[b], norm, t_new));
                }
            }
            double factor = step_factor(error);
            if (just_rejected) factor = std::min(factor, 1.0);
            // A step shortened to land keeps the size proposed before, unless it had to shrink.
            h = (landing && factor >= 1.0) ? std::max(h, step * factor) : step * factor;
            std::swap(y, y_new);
            t = t_new;
            ++stats.steps;
            just_rejected = false;
            if (landing) recorder.record(next_save++, batch(y));
            // The derivative at the new point is the next step's first stage.
            if (next_save < T) derivative(t, y, k[0]);
        } else {
            h = step * step_factor(error);
            ++stats.rejected_steps;
            just_rejected = true;
        }
        pacer.poll(t / grid_step);
    }
    recorder.finish(batch(y));
    return stats;
}

}  // namespace excitation_trelvane::ensemble
