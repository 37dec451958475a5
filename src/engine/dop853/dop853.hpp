// The adaptive driver of the batched engine: Dormand-Prince 8(5,3) with error control, one
// step-size sequence shared by the whole batch, reading the field through a cubic spline of its
// half-step samples. No pybind11 here.
#pragma once

#include <cmath>
#include <vector>

#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/types.hpp"
#include "dop853/spline.hpp"
#include "saves/save_recorder.hpp"

namespace trelvanic::ensemble {

// Integrates psi0 (Bs x N amplitudes, Bs = 1 or B) from t = 0 to t_end and records the batch at
// every save time, then the final state. save_times: strictly increasing within [0, t_end]; the
// field's count is 1 or B. The step sizes follow from the error, bounded by the step limits of
// the controls (StepLimits) and max_step, whatever the save times: a save time inside a step is
// read from the step's continuous extension (order 7, three more products of H for a step that
// holds save times), one at the end of a step is its state. The error of a step is the largest
// over members of the DOP853 error norm, each member measured over its own amplitudes with
// scale atol + rtol max(|y|, |y_new|); a step is accepted when that norm is at most 1. Throws
// StepSizeUnderflow when the step needed falls below 10 spacings of the floating-point numbers
// at t, or stays below 10 ulps of t_end for a thousand attempts in a row, NormOutOfBounds when
// a member's norm is not finite after a step or leaves [(1 - norm_bound), (1 + norm_bound)]
// times its initial norm (an infinite bound bounds nothing; a bound of 1 or more no lower end).
//
// With interaction_picture, each step is taken in the interaction picture of the real part D
// of H0's diagonal: from t, the stages carry phi(tau) = exp(i D tau) psi(t + tau), whose
// equation has exp(i D tau) (H - D) exp(-i D tau) for its Hamiltonian, and the new state is
// rotated back by exp(-i D step). The fast phases of D are then exact instead of integrated;
// the error norm is the same, since |phi_n| = |psi_n| amplitude by amplitude.
struct Dop853Run {
    const PreparedHamiltonian& H;
    const Complex* psi0;
    Index state_count;  // Bs
    SplineField field;
    const std::vector<double>& save_times;
    double t_end;
    double rtol;
    double atol;
    double norm_bound;
    int threads;
    bool interaction_picture = false;
    double max_step = HUGE_VAL;  // > 0; the longest step the driver may take
};
StepCounts propagate_dop853(const Dop853Run& run, SaveRecorder& recorder,
                               const Monitor& monitor);

}  // namespace trelvanic::ensemble
