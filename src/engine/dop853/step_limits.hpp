// The longest steps the adaptive driver may take, from the controls known before the run, so
// that no step covers a stretch where the couplings act without its stages seeing them. The
// error estimate alone cannot promise that: where the state only turns its phases (exactly so
// in the interaction picture) it is zero, the steps grow tenfold per step, and the stage nodes
// stop sampling the controls. Internal to the engine.
#pragma once

#include <vector>

#include "core/matrices.hpp"
#include "core/types.hpp"
#include "dop853/spline.hpp"

namespace trelvanic::ensemble {

// For each spline piece i of the controls, an upper bound of the couplings' strength on it,
//   m_i = max over field members f of sum_k ||V_k|| max_{piece i} |u_{k,f}|,
// with ||V_k|| >= the 2-norm of V_k (sqrt(||V_k||_1 ||V_k||_inf)) and the maximum of each cubic
// exact; m(t) is m_i on piece i. A step [t, t + h] whose integral I of m is at most `negligible`
// is allowed whatever its length: such a coupling changes a state by at most that share of its
// norm, whatever it does within the step. Any other step must be seen by the stage nodes t + c h
// that the new state and the error estimate weigh (DOP853's stages 2 to 5 enter them only
// through later stages): with M the largest m at those nodes,
//   I <= kSeen h M  (the nodes account for what the step holds: a pulse that falls between
//                    them, however weak, fails this, and one as wide as the step passes), and
//   h M <= kPhase   (the coupling turns a state by at most about a radian per step),
// so that I <= kSeen kPhase: the error estimate then sees whatever acts within the step. The
// rule reads the samples' features at the scale of the features themselves, not of the
// sample spacing: finely sampled smooth controls cost nothing.
class StepLimits {
  public:
    static constexpr double kSeen = 2.0;
    static constexpr double kPhase = 1.0;

    // negligible: the integral of m a step may hold whatever its length (a share of the
    // tolerance); max_step: a bound on every step (infinite: none).
    StepLimits(const PreparedHamiltonian& H, const SplineField& field, double negligible,
               double max_step);

    // The largest step from t of at most h that the limits allow, found by shortening h
    // (> 0 for h > 0).
    double largest_step(double t, double h) const;

  private:
    Index piece_of(double t) const;
    double strength_at(double t) const { return strength_[static_cast<std::size_t>(piece_of(t))]; }
    // The integral of m from 0 to t.
    double integral_to(double t) const;
    // The longest step from t whose integral of m is at most negligible_ (from its start, the
    // integral to t).
    double negligible_reach(double t, double start) const;

    double spacing_;
    Index pieces_;
    double negligible_;
    double max_step_;
    std::vector<double> strength_;  // m_i
    std::vector<double> integral_;  // integral_[i]: the integral of m over pieces 0 .. i - 1
};

}  // namespace trelvanic::ensemble
