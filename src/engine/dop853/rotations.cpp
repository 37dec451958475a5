// Phase factors exp(-i E tau) for a vector of energies, vectorised: the argument is reduced by
// multiples of pi/2 with a two-part constant (the first product exact through a fused
// multiply-add), then the sine and cosine of the remainder come from the minimax polynomials
// of fdlibm's kernels on [-pi/4, pi/4]. About an ulp; arguments beyond 2^50 go to the C
// library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/tuning.hpp"
#include "dop853/adaptive_steps.hpp"
#include "core/parallel_for.hpp"
#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::adaptive {

namespace {

constexpr double kTwoOverPi = 0.63661977236758134308;
constexpr double kHalfPiHigh = 1.5707963267948966;     // pi/2 rounded to a double
constexpr double kHalfPiLow = 6.123233995736766e-17;   // pi/2 - kHalfPiHigh
constexpr double kLargeArgument = 1125899906842624.0;  // 2^50
constexpr double kRoundingShift = 6755399441055744.0;  // 1.5 * 2^52

constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;

constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

TRELVANIC_VECTOR_CLONES void phase_range(const double* energies, Index n0, Index n1, double tau,
                                         double* __restrict re, double* __restrict im) {
    for (Index n = n0; n < n1; ++n) {
        const double x = energies[n] * tau;
        // k = round(2 x / pi) by the shift 1.5 * 2^52, whose last mantissa bits then hold k
        // modulo 4 (in [0, 4), negative k included): the quadrant.
        const double shifted = x * kTwoOverPi + kRoundingShift;
        const double k = shifted - kRoundingShift;
        std::uint64_t bits;
        std::memcpy(&bits, &shifted, sizeof bits);
        const std::uint64_t quadrant = bits & 3u;
        // x - k pi/2: the first step is exact (the result is a multiple of x's and pi/2's
        // last bits and smaller than both), the second rounds once.
        const double r = std::fma(-k, kHalfPiLow, std::fma(-k, kHalfPiHigh, x));
        const double z = r * r;
        const double sin_r =
            r + r * z * (kS1 + z * (kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)))));
        const double half_z = 0.5 * z;
        const double w = 1.0 - half_z;
        const double cos_r =
            w + (((1.0 - w) - half_z) +
                 z * z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6))))));
        // sin x and cos x: swapped in odd quadrants, sin negative in quadrants 2 and 3, cos in
        // quadrants 1 and 2.
        const bool swap = (quadrant & 1u) != 0;
        const double sin_abs = swap ? cos_r : sin_r;
        const double cos_abs = swap ? sin_r : cos_r;
        const double sin_x = (quadrant & 2u) != 0 ? -sin_abs : sin_abs;
        const double cos_x = ((quadrant + 1u) & 2u) != 0 ? -cos_abs : cos_abs;
        re[n] = cos_x;
        im[n] = -sin_x;
    }
}

}  // namespace

EnergyPhases::EnergyPhases(std::vector<double> energies) : energies_(std::move(energies)) {
    for (const double E : energies_) largest_ = std::max(largest_, std::abs(E));
}

void EnergyPhases::at(const double* taus, double* const* re, double* const* im, int count,
                      int threads) const {
    // Blocks of rows for the team, which pays from tuning::kParallelPhases on.
    const Index N = size();
    const Index blocks = (N + tuning::kPhaseBlockRows - 1) / tuning::kPhaseBlockRows;
    const int team = N * count >= tuning::kParallelPhases ? threads : 1;
    parallel_for(blocks * count, team, [&](Index item, int) {
        const Index j = item / blocks;
        const Index n0 = item % blocks * tuning::kPhaseBlockRows;
        const Index n1 = std::min(N, n0 + tuning::kPhaseBlockRows);
        const double tau = taus[j];
        phase_range(energies_.data(), n0, n1, tau, re[j], im[j]);
        if (largest_ * std::abs(tau) < kLargeArgument) return;
        for (Index n = n0; n < n1; ++n) {
            const double x = energies_[n] * tau;
            if (!(std::abs(x) < kLargeArgument)) {
                re[j][n] = std::cos(x);
                im[j][n] = -std::sin(x);
            }
        }
    });
}

}  // namespace trelvanic::ensemble::adaptive
