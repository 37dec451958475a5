// The batched RK4 driver: classic RK4 on the half-step grid of the control samples.
#pragma once

#include <vector>

#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/types.hpp"
#include "saves/save_recorder.hpp"

namespace trelvanic::ensemble {

// Classic RK4 on the half-step grid for a batch of B members: psi0 holds Bs x N amplitudes
// (Bs = 1 or B); controls holds K x Bf x L samples (Bf = 1 or B: control k of field member f at
// sample j at [(k Bf + f) L + j]), steps = (L - 1) / 2, step s reads
// samples 2s, 2s+1, 2s+2. save_steps are strictly increasing step counts within [0, steps]; the
// recorder gets each of them in turn, then the final state. Throws NormOutOfBounds when a
// member's norm, after a step, is not finite or exceeds 1 + norm_bound times its initial norm,
// or (a finite bound) keeps less than a fifth of its square within one step: RK4 damps inside
// its stability region, but a stable step keeps a quarter at least, and a smaller fall is the
// caller's to judge. An infinite bound bounds nothing. The times of its failures are step
// counts times dt.
struct Rk4Run {
    const PreparedHamiltonian& H;
    const Complex* psi0;
    Index state_count;  // Bs
    const double* controls;
    Index field_count;  // Bf
    Index samples;      // L
    double dt;
    const std::vector<Index>& save_steps;
    double norm_bound;
    int threads;
};
StepCounts propagate_rk4(const Rk4Run& run, SaveRecorder& recorder, const Monitor& monitor);

}  // namespace trelvanic::ensemble
