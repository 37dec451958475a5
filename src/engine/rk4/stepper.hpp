// One RK4 step for any range of a run's members, and the two ways threads share the steps of a
// run: by row chunks, by member groups. Internal to the RK4 driver.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/matrices.hpp"
#include "core/member_layout.hpp"
#include "core/runs.hpp"
#include "core/storage.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "rk4/rk4.hpp"
#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::rk4 {

using kernels::Epilogue;

// Members [first, first + members) of K member-major controls (K x Bf x L) regrouped
// sample-major (L x K x members), so that the control values of all members at one sample are
// contiguous for the kernels. Millions of samples take a while to copy: the pacer is polled
// for each member's control.
inline std::vector<double> sample_major(const double* controls, int K, Index field_count,
                                        Index first, Index members, Index samples,
                                        MonitorPacer& pacer) {
    std::vector<double> out(static_cast<std::size_t>(K * members * samples));
    for (int k = 0; k < K; ++k) {
        for (Index b = 0; b < members; ++b) {
            pacer.poll(0.0);
            const double* u = controls + (k * field_count + first + b) * samples;
            for (Index j = 0; j < samples; ++j) out[(j * K + k) * members + b] = u[j];
        }
    }
    return out;
}

// RK4 damps inside its stability region: for an eigenvalue E of a Hermitian H, a step keeps
// |R(i z)|^2 = 1 - z^6 / 72 + z^8 / 576 of the component's squared norm, z = E dt, at least a
// quarter (at z = sqrt 6). A step that keeps less than this fraction of a member's squared norm
// cannot be a stable step's damping (the margin below a quarter is for a field that changes
// within the step): the run has collapsed.
constexpr double kCollapsedFraction = 0.2;

// The first member whose norm left its bounds, at the earliest step where any did: grew
// beyond its bound or stopped being finite, or collapsed within the step.
struct Failure {
    Index step = std::numeric_limits<Index>::max();
    Index member = 0;
    bool collapsed = false;
    double norm_squared = 0.0;
    double initial_norm = 0.0;
    double norm_before = 0.0;  // at the start of the failing step
};

// The values of H(t) for a field shared by all members, formed once for the samples of a run
// of steps and then read by every member group, instead of once per group and stage.
class SharedFieldValues {
  public:
    explicit SharedFieldValues(const Rk4Run& run)
        : run_(run),
          per_sample_(2 * run.H.nnz()),
          steps_per_fill_(fitting_steps(per_sample_, (run.samples - 1) / 2)),
          values_((2 * steps_per_fill_ + 1) * per_sample_) {}

    // The most steps one fill holds.
    Index steps_per_fill() const { return steps_per_fill_; }
    // Forms the samples of steps [s0, s1) (at most steps_per_fill() of them) on up to
    // `threads` threads; each value is formed alone, so the bits do not depend on the team.
    void fill(Index s0, Index s1, int threads);
    // The values at `sample` (one of the last fill), re and im interleaved by stored position.
    const double* at(Index sample) const {
        return values_.data() + (sample - first_sample_) * per_sample_;
    }

  private:
    // The steps whose values take tuning::kSharedFieldDoubles, or the run's steps where they
    // take less. Each group runs all steps of a fill before the next group takes over.
    static Index fitting_steps(Index per_sample, Index steps) {
        const Index samples = tuning::kSharedFieldDoubles / std::max<Index>(per_sample, 1);
        return std::max<Index>(1, std::min((samples - 1) / 2, steps));
    }

    const Rk4Run& run_;
    Index per_sample_;
    Index steps_per_fill_;
    Index first_sample_ = 0;
    AlignedDoubles values_;
};

// For each row chunk c of H: the last chunk whose rows couple to the rows of c, either way,
// made non-decreasing in c. A stage may work on chunk c once the stage before it has finished
// chunks [0, reach[c]]: its input is then ready there, and no row that still has to read the
// chunk's old values is left.
std::vector<Index> chunk_reach(const PreparedHamiltonian& H, const RowChunks& chunks);

// The state of members [first, first + B) of a run and the stepping of any range of them over
// any range of chunks. A shared field's values come from `shared_values` (needed for a shared
// field and more than one member). The run's pacer is polled while the fields are copied.
class Rk4Stepper {
  public:
    Rk4Stepper(const Rk4Run& run, Index first, Index B, const SharedFieldValues* shared_values,
               MonitorPacer& pacer)
        : run_(run),
          H_(run.H),
          N_(H_.dimension()),
          first_(first),
          B_(B),
          own_field_(run.field_count > 1),
          shared_values_(shared_values),
          psi_(N_, B_),
          acc_(N_, B_),
          xa_(N_, B_),
          xb_(N_, B_),
          chunks_(kernels::row_chunks(N_, B, H_.nnz())),
          partials_(std::max<Index>(chunks_.count, 1) * B_),
          reach_(chunk_reach(H_, chunks_)),
          wavefront_(fits_wavefront(reach_, chunks_.rows_per_chunk, B_)),
          initial_(static_cast<std::size_t>(B_)),
          allowed_(static_cast<std::size_t>(B)),
          previous_(static_cast<std::size_t>(B)),
          checks_collapse_(std::isfinite(run.norm_bound)) {
        const bool shared_state = run.state_count == 1;
        load_members(run.psi0 + (shared_state ? 0 : first * N_), shared_state ? 1 : B,
                     psi_.ref());
        if (own_field_) {
            samples_ = sample_major(run.controls, H_.controls(), run.field_count, first, B,
                                    run.samples, pacer);
        }
        // Squared norms at the start and the largest squared norm each member may reach (an
        // infinite bound bounds nothing).
        kernels::norm_rows(psi_.cref(), 0, N_, initial_.data());
        const double growth = 1.0 + run.norm_bound;
        for (Index b = 0; b < B; ++b) {
            allowed_[b] = initial_[b] == 0.0 ? 0.0 : growth * growth * initial_[b];
            previous_[b] = initial_[b];
        }
        const double dt = run.dt;
        stages_[0] = {Epilogue::first, 0, args(psi_.cref(), xa_.ref(), dt * 0.5)};
        stages_[1] = {Epilogue::middle, 1, args(xa_.cref(), xb_.ref(), dt * 0.5)};
        stages_[2] = {Epilogue::middle, 1, args(xb_.cref(), xa_.ref(), dt)};
        stages_[3] = {Epilogue::last, 2, args(xa_.cref(), psi_.ref(), dt * 0.16666666666666666)};
    }

    Index first() const { return first_; }
    Index members() const { return B_; }
    const RowChunks& chunks() const { return chunks_; }
    ConstBatchRef state() const { return psi_.cref(); }
    // Doubles of scratch one thread needs: for a single member with a shared field, the
    // products of a chunk's rows.
    Index scratch_size() const {
        return own_field_ || B_ > 1 ? 0 : 2 * chunks_.rows_per_chunk;
    }

    // Stage `stage` of step s for members [b0, b1) on chunks [c0, c1): writes those members'
    // rows of the stage's output (the state itself in the last stage) and norm partials.
    // Threads may run it at once on disjoint members or chunks.
    void run_stage(int stage, Index s, Index b0, Index b1, Index c0, Index c1, double* scratch) {
        const StagePlan& plan = stages_[stage];
        const Index sample = 2 * s + plan.sample_offset;
        kernels::StageArgs a = plan.args;
        a.b0 = b0;
        a.b1 = b1;
        // Own fields: sample-major, control k of member b at [(sample K + k) B + b]; a shared
        // field: control k at [k L + sample] of the run's controls.
        a.field = own_field_ ? FieldAt{samples_.data() + sample * H_.controls() * B_, B_, B_}
                             : FieldAt{run_.controls + sample, run_.samples, 1};
        if (!own_field_ && B_ > 1) a.formed = shared_values_->at(sample);
        for (Index chunk = c0; chunk < c1; ++chunk) {
            const Index r0 = chunk * chunks_.rows_per_chunk;
            const Index r1 = std::min(N_, r0 + chunks_.rows_per_chunk);
            if (plan.epilogue == Epilogue::last) {
                a.norm_partial = partials_.data() + chunk * B_;
                std::fill(a.norm_partial + b0, a.norm_partial + b1, 0.0);
            }
            if (own_field_) {
                kernels::own_field_rows(plan.epilogue, a, r0, r1);
            } else if (B_ == 1) {
                // One member: the product on the chunk's row slices, then the stage's epilogue.
                const Index s0 = r0 / SlicedMatrices::kSliceRows;
                const Index s1 = (r1 + SlicedMatrices::kSliceRows - 1) / SlicedMatrices::kSliceRows;
                kernels::sliced_product(H_, a.field, a.x.re, a.x.im, scratch,
                                        scratch + chunks_.rows_per_chunk, s0, s1);
                kernels::single_member_epilogue(plan.epilogue, a, scratch,
                                                scratch + chunks_.rows_per_chunk, r0, r1);
            } else {
                kernels::shared_field_rows(plan.epilogue, a, r0, r1);
            }
        }
    }

    // Step s for members [b0, b1) on the calling thread. Where H couples only nearby rows, the
    // stages go as a wavefront over the row chunks, each a few chunks behind the one before
    // it, so that the rows the four stages share are still in L2 when the next stage reaches
    // them; otherwise stage after stage. Each stage computes every chunk alike either way.
    void run_step(Index s, Index b0, Index b1, double* scratch) {
        if (!wavefront_) {
            for (int stage = 0; stage < 4; ++stage) {
                run_stage(stage, s, b0, b1, 0, chunks_.count, scratch);
            }
            return;
        }
        Index done[4] = {0, 0, 0, 0};
        for (Index chunk = 0; chunk < chunks_.count; ++chunk) {
            advance(3, chunk, s, b0, b1, scratch, done);
        }
    }

    // After step s: the first of members [b0, b1) whose norm left its bounds (not finite,
    // above the allowed growth, or collapsed within the step where the bound is finite), if
    // any. A fall that a stable step's damping can explain is left to the caller to judge.
    bool check_norms(Index s, Index b0, Index b1, Failure& failure) {
        for (Index b = b0; b < b1; ++b) {
            double q = 0.0;
            for (Index chunk = 0; chunk < chunks_.count; ++chunk) {
                q += partials_.data()[chunk * B_ + b];
            }
            const bool collapsed = checks_collapse_ && q < kCollapsedFraction * previous_[b];
            if (!std::isfinite(q) || q > allowed_[b] || collapsed) {
                failure = {s + 1, first_ + b, collapsed, q, std::sqrt(initial_[b]),
                           std::sqrt(previous_[b])};
                return true;
            }
            previous_[b] = q;
        }
        return false;
    }

  private:
    struct StagePlan {
        Epilogue epilogue;
        Index sample_offset;
        kernels::StageArgs args;
    };

    // Runs stage `stage` of step s up to chunk `through`, each chunk once the earlier stages
    // have finished what it reads; done[k]: the chunks stage k has finished.
    void advance(int stage, Index through, Index s, Index b0, Index b1, double* scratch,
                 Index* done) {
        for (; done[stage] <= through; ++done[stage]) {
            if (stage > 0) advance(stage - 1, reach_[done[stage]], s, b0, b1, scratch, done);
            run_stage(stage, s, b0, b1, done[stage], done[stage] + 1, scratch);
        }
    }

    // Whether the wavefront pays: the rows between its first and last stage, for B members,
    // take at most a few times L2.
    static bool fits_wavefront(const std::vector<Index>& reach, Index rows_per_chunk, Index B);

    kernels::StageArgs args(ConstBatchRef x, BatchRef out, double c) {
        kernels::StageArgs a{};
        a.H = &H_;
        a.x = x;
        a.psi_re = psi_.ref().re;
        a.psi_im = psi_.ref().im;
        a.acc_re = acc_.ref().re;
        a.acc_im = acc_.ref().im;
        a.out_re = out.re;
        a.out_im = out.im;
        a.c = c;
        return a;
    }

    const Rk4Run& run_;
    const PreparedHamiltonian& H_;
    Index N_, first_, B_;
    bool own_field_;
    const SharedFieldValues* shared_values_;
    BatchState psi_, acc_, xa_, xb_;
    std::vector<double> samples_;  // own fields, sample-major
    RowChunks chunks_;
    // Per chunk and member: |psi|^2 summed over the chunk's rows (each thread writes its own).
    AlignedDoubles partials_;
    std::vector<Index> reach_;
    bool wavefront_;
    std::vector<double> initial_, allowed_;
    // Each member's squared norm after the last step (written by the thread that checks it).
    std::vector<double> previous_;
    bool checks_collapse_;
    StagePlan stages_[4];
};

// Steps [s0, s1) of one group with the threads splitting each stage's row chunks.
Failure steps_by_rows(Rk4Stepper& stepper, Index s0, Index s1, int team,
                      std::vector<double>& scratch);

// Steps [s0, s1) of several member groups, each thread carrying whole groups of its own through
// the steps one group after the other (a group stays in cache for all of them).
Failure steps_by_groups(const std::vector<std::unique_ptr<Rk4Stepper>>& groups, Index s0, Index s1,
                        int team, std::vector<double>& scratch);

}  // namespace trelvanic::ensemble::rk4
