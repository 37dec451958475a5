// The gradient of an RK4 run with respect to every control sample: the exact discrete adjoint
// of the steps propagate_rk4 takes, with checkpoints instead of the stored stages of every step.
#pragma once

#include <functional>
#include <vector>

#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/storage.hpp"
#include "core/types.hpp"
#include "kernels/apply.hpp"

namespace trelvanic::ensemble::adjoint {

// Called once per save point and member group, in reverse order of the save points, on the
// driver's calling thread: adds the derivative of the objective with respect to the states of
// members [first, first + psi.B) there, g = dJ/dRe psi + i dJ/dIm psi, to `lambda` (same
// layout as psi). May throw: the exception passes through the driver.
using Source =
    std::function<void(Index save_index, Index first, ConstBatchRef psi, BatchRef lambda)>;

// The run as for propagate_rk4 (H Hermitian, so that the adjoint of -i H is i H); the
// objective reads the states at save_steps only.
struct Rk4AdjointRun {
    const PreparedHamiltonian& H;
    const Complex* psi0;
    Index state_count;  // Bs
    const double* controls;
    Index field_count;  // Bf
    Index samples;      // L
    double dt;
    const std::vector<Index>& save_steps;
    double norm_bound;  // as for propagate_rk4: NormOutOfBounds beyond 1 + this times the
                               // initial norm (infinite: no bound)
    int threads;
};

// dJ/du for every control sample, written to gradient (K x Bf x L, the controls' layout; a
// field shared by the members gets the sum of their derivatives). Members go in groups of
// about 2 MiB of vectors, one group after the other. For each, one forward pass keeps the state
// every `segment` steps (about sqrt(steps / 4) of them); the backward pass recomputes a
// segment's stage arguments from its checkpoint and then runs the adjoint steps through it, so
// memory holds about 4 sqrt(steps) states of a group. The monitor sees the progress in steps
// (forward and backward steps of every group, over twice the groups).
// Sums over rows go in fixed chunks in order: the same bits for every thread count.
void rk4_gradient(const Rk4AdjointRun& run, const Source& source, double* gradient,
                  const Monitor& monitor);

// The segment length rk4_gradient uses for a run of `steps` steps.
Index rk4_segment(Index steps);

}  // namespace trelvanic::ensemble::adjoint
