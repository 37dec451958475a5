#include "dop853/step_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dop853/tableau.hpp"

namespace trelvanic::ensemble {

namespace {

// sqrt(||V_k||_1 ||V_k||_inf) >= ||V_k||_2 for every coupling, from the largest column and row
// sums of |V_k|.
std::vector<double> coupling_norms(const PreparedHamiltonian& H) {
    const Index N = H.dimension(), size = H.record_size();
    const int K = H.controls();
    std::vector<double> rows(static_cast<std::size_t>(N)), columns(rows.size());
    std::vector<double> norms(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        std::fill(rows.begin(), rows.end(), 0.0);
        std::fill(columns.begin(), columns.end(), 0.0);
        for (Index r = 0; r < N; ++r) {
            for (Index i = H.row_start()[r]; i < H.row_start()[r + 1]; ++i) {
                const double* v = H.records() + i * size + 2 * (k + 1);
                const double magnitude = std::hypot(v[0], v[1]);
                rows[static_cast<std::size_t>(r)] += magnitude;
                columns[static_cast<std::size_t>(H.columns()[i])] += magnitude;
            }
        }
        norms[static_cast<std::size_t>(k)] =
            std::sqrt(*std::max_element(rows.begin(), rows.end()) *
                      *std::max_element(columns.begin(), columns.end()));
    }
    return norms;
}

// max |((c0 u + c1) u + c2) u + c3| over u in [0, 1]: at the ends and where the derivative
// 3 c0 u^2 + 2 c1 u + c2 vanishes inside.
double largest_magnitude(const double* c) {
    auto at = [c](double u) { return std::abs(((c[0] * u + c[1]) * u + c[2]) * u + c[3]); };
    double largest = std::max(at(0.0), at(1.0));
    auto consider = [&](double u) {
        if (u > 0.0 && u < 1.0) largest = std::max(largest, at(u));
    };
    const double a = 3.0 * c[0], b = 2.0 * c[1];
    if (a == 0.0) {
        if (b != 0.0) consider(-c[2] / b);
        return largest;
    }
    const double discriminant = b * b - 4.0 * a * c[2];
    if (discriminant < 0.0) return largest;
    // The root of larger magnitude first, the other from the product of the roots, so that
    // neither loses its digits to cancellation.
    const double q = -0.5 * (b + std::copysign(std::sqrt(discriminant), b));
    consider(q / a);
    if (q != 0.0) consider(c[2] / q);
    return largest;
}

}  // namespace

StepLimits::StepLimits(const PreparedHamiltonian& H, const SplineField& field, double negligible,
                       double max_step)
    : spacing_(field.spacing),
      pieces_(field.pieces),
      negligible_(negligible),
      max_step_(max_step),
      strength_(static_cast<std::size_t>(field.pieces), 0.0),
      integral_(static_cast<std::size_t>(field.pieces) + 1, 0.0) {
    const std::vector<double> norms = coupling_norms(H);
    for (Index f = 0; f < field.count; ++f) {
        for (Index i = 0; i < pieces_; ++i) {
            double sum = 0.0;
            for (int k = 0; k < field.controls; ++k) {
                const double* c = field.coefficients + ((k * field.count + f) * pieces_ + i) * 4;
                sum += norms[static_cast<std::size_t>(k)] * largest_magnitude(c);
            }
            double& m = strength_[static_cast<std::size_t>(i)];
            m = std::max(m, sum);
        }
    }
    for (std::size_t i = 0; i < strength_.size(); ++i) {
        integral_[i + 1] = integral_[i] + strength_[i] * spacing_;
    }
}

Index StepLimits::piece_of(double t) const {
    return std::clamp(static_cast<Index>(std::floor(t / spacing_)), Index{0}, pieces_ - 1);
}

double StepLimits::integral_to(double t) const {
    const Index i = piece_of(t);
    return integral_[static_cast<std::size_t>(i)] +
           strength_[static_cast<std::size_t>(i)] * (t - static_cast<double>(i) * spacing_);
}

double StepLimits::negligible_reach(double t, double start) const {
    const double target = start + negligible_;
    const auto above = std::upper_bound(integral_.begin(), integral_.end(), target);
    if (above == integral_.end()) return std::numeric_limits<double>::infinity();
    const Index j = std::max<Index>(0, static_cast<Index>(above - integral_.begin()) - 1);
    const double m = strength_[static_cast<std::size_t>(j)];
    const double reach = static_cast<double>(j) * spacing_ +
                         (target - integral_[static_cast<std::size_t>(j)]) / m - t;
    return std::max(reach, 0.0);
}

double StepLimits::largest_step(double t, double h) const {
    h = std::min(h, max_step_);
    if (pieces_ == 0) return h;
    const double start = integral_to(t);
    if (integral_to(t + h) - start <= negligible_) return h;
    // Any step up to the reach of the negligible integral is allowed; a longer one is
    // shortened until its nodes see what it holds: halved while they miss it, cut to the
    // phase bound (and by at least a tenth, so that the search ends) while it is too strong.
    const double reach = std::min(h, negligible_reach(t, start));
    while (h > reach) {
        const double held = integral_to(t + h) - start;
        double seen = 0.0;
        for (int s = 0; s < dop853::kStages; ++s) {
            if (dop853::kB[s] != 0.0) seen = std::max(seen, strength_at(t + dop853::kC[s] * h));
        }
        const bool missed = held > kSeen * h * seen;
        const bool strong = h * seen > kPhase;
        if (!missed && !strong) return h;
        double shorter = missed ? 0.5 * h : h;
        if (strong) shorter = std::min({shorter, 0.9 * h, kPhase / seen});
        h = shorter;
    }
    return reach;
}

}  // namespace trelvanic::ensemble
