// The RK4 adjoint driver: a forward pass that keeps checkpoints, then segment by segment from
// the end, the segment's stage arguments recomputed from its checkpoint and the adjoint steps
// run back through them. The adjoint of the product -i H(u) x is i H(u) applied to the stage's
// adjoint, and the derivative with respect to a sample u_k of that stage is
// Re <kbar, -i V_k x> = Im <V_k kbar, x> (V_k Hermitian): one pass over the matrices forms both.
#include "adjoint/rk4_adjoint.hpp"

#include "adjoint/adjoint_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/member_groups.hpp"
#include "core/member_layout.hpp"
#include "core/parallel_for.hpp"
#include "core/thread_policy.hpp"
#include "kernels/row_kernels.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble::adjoint {

namespace {

using kernels::Epilogue;

// The state-sized vectors an adjoint step of a member reads (its stage arguments, lambda and
// the adjoint's work vectors), and the fewest members of a group: groups of about 2 MiB of them.
constexpr Index kGroupVectors = 10;
constexpr Index kFewestGroupMembers = 16;

// `count` batch states of N x B amplitudes in one block: state i's real plane, then its
// imaginary plane.
class StateSlots {
  public:
    StateSlots(Index count, Index N, Index B) : N_(N), B_(B), data_(count * 2 * N * B) {}
    BatchRef operator[](Index i) {
        double* re = data_.data() + i * 2 * N_ * B_;
        return {N_, B_, re, re + N_ * B_};
    }

  private:
    Index N_, B_;
    AlignedDoubles data_;
};

// The planes of a batch as one array of 2 N B doubles (they are adjacent in StateSlots).
double* planes(BatchRef x) { return x.re; }
const double* planes(ConstBatchRef x) { return x.re; }

class Rk4Adjoint {
  public:
    // Members [first, first + members) of the run.
    Rk4Adjoint(const Rk4AdjointRun& run, Index first, Index members, MonitorPacer& pacer)
        : run_(run),
          H_(run.H),
          N_(H_.dimension()),
          first_(first),
          B_(members),
          K_(H_.controls()),
          size_(2 * N_ * B_),
          threads_(usable_threads(std::max(run.threads, 1))),
          chunks_(kernels::row_chunks(N_, B_, H_.nnz())),
          chunk_nnz_(kernels::largest_chunk_nnz(H_.row_start(), N_, chunks_)),
          formed_(static_cast<std::size_t>(2 * chunk_nnz_ * threads_)),
          norm_partials_(static_cast<std::size_t>(std::max<Index>(chunks_.count, 1) * B_)),
          matrices_(split_matrices(H_)),
          partials_(static_cast<std::size_t>(std::max<Index>(chunks_.count, 1) * K_ * B_)),
          stage_gradient_(static_cast<std::size_t>(K_ * B_)),
          work_(4, N_, B_) {
        if (run.field_count > 1) {
            // Sample-major, so that the controls of all members at one sample are adjacent.
            own_.resize(static_cast<std::size_t>(K_ * B_ * run.samples));
            for (int k = 0; k < K_; ++k) {
                for (Index b = 0; b < B_; ++b) {
                    pacer.poll(0.0);
                    const double* u =
                        run.controls + (k * run.field_count + first + b) * run.samples;
                    for (Index j = 0; j < run.samples; ++j) own_[(j * K_ + k) * B_ + b] = u[j];
                }
            }
        }
    }

    // The squared norm of every member, summed in fixed chunks of rows in order.
    void squared_norms(ConstBatchRef psi, std::vector<double>& out) const {
        out.assign(static_cast<std::size_t>(B_), 0.0);
        std::vector<double> row(static_cast<std::size_t>(B_));
        for (Index chunk = 0; chunk < chunks_.count; ++chunk) {
            const Index r0 = chunk * chunks_.rows_per_chunk;
            const Index r1 = std::min(N_, r0 + chunks_.rows_per_chunk);
            kernels::norm_rows(psi, r0, r1, row.data());
            for (Index b = 0; b < B_; ++b) out[b] += row[b];
        }
    }

    // One RK4 step s from x1 into `next`, its stage arguments left in x2, x3, x4: the
    // propagation's stage kernels, each stage's arithmetic fused into its product.
    void step(Index s, ConstBatchRef x1, BatchRef x2, BatchRef x3, BatchRef x4, BatchRef next) {
        const double h = run_.dt;
        BatchRef acc = work_[1];
        const BatchRef start{N_, B_, const_cast<double*>(x1.re), const_cast<double*>(x1.im)};
        stage(Epilogue::first, 2 * s, x1, start, acc, x2, h * 0.5);
        stage(Epilogue::middle, 2 * s + 1, x2, start, acc, x3, h * 0.5);
        stage(Epilogue::middle, 2 * s + 1, x3, start, acc, x4, h);
        std::copy_n(x1.re, size_, next.re);
        stage(Epilogue::last, 2 * s + 2, x4, next, acc, next, h * 0.16666666666666666);
    }

    // The squared norm of every member after the last step, from its last stage's sums.
    void stepped_norms(std::vector<double>& out) const {
        out.assign(static_cast<std::size_t>(B_), 0.0);
        for (Index chunk = 0; chunk < chunks_.count; ++chunk) {
            for (Index b = 0; b < B_; ++b) out[b] += norm_partials_[chunk * B_ + b];
        }
    }

    // The adjoint of step s: lambda (the adjoint of the state after the step) becomes the
    // adjoint of the state before it, and the step's derivatives are added to gradient.
    void adjoint_step(Index s, ConstBatchRef x1, ConstBatchRef x2, ConstBatchRef x3,
                      ConstBatchRef x4, BatchRef lambda, double* gradient) {
        const double h = run_.dt;
        double* l = planes(lambda);
        double* next = work_[0].re;
        BatchRef kbar = work_[1];
        BatchRef xbar = work_[2];
        elementwise([&](Index i0, Index n) {
            adjoint_start(n, l + i0, next + i0, kbar.re + i0, h * 0.16666666666666666);
        });
        // Stages 4, 3, 2, 1: their samples, and the factors of lambda and of the later
        // stage's argument adjoint in their own adjoint.
        const Index sample[4] = {2 * s + 2, 2 * s + 1, 2 * s + 1, 2 * s};
        const ConstBatchRef x[4] = {x4, x3, x2, x1};
        const double from_lambda[3] = {h / 3.0, h / 3.0, h * 0.16666666666666666};
        const double from_later[3] = {h, h * 0.5, h * 0.5};
        for (int stage = 0; stage < 4; ++stage) {
            adjoint_product(sample[stage], kbar, x[stage], xbar, gradient);
            const double a = stage < 3 ? from_lambda[stage] : 0.0;
            const double c = stage < 3 ? from_later[stage] : 0.0;
            elementwise([&](Index i0, Index n) {
                if (stage < 3) {
                    adjoint_middle(n, l + i0, xbar.re + i0, next + i0, kbar.re + i0, a, c);
                } else {
                    adjoint_finish(n, next + i0, xbar.re + i0, l + i0);
                }
            });
        }
    }

  private:
    FieldAt field(Index sample) const {
        if (!own_.empty()) return {own_.data() + sample * K_ * B_, B_, B_};
        return {run_.controls + sample, run_.samples, 1};
    }

    // One RK4 stage of the propagation with the epilogue e: the product -i H(u) x at `sample`
    // on the chunks' rows, a shared field's values formed chunk by chunk (a batch of one
    // takes them as its own field).
    void stage(Epilogue e, Index sample, ConstBatchRef x, BatchRef psi, BatchRef acc,
               BatchRef out, double c) {
        kernels::StageArgs args{};
        args.H = &H_;
        args.field = field(sample);
        args.x = x;
        args.b0 = 0;
        args.b1 = B_;
        args.psi_re = psi.re;
        args.psi_im = psi.im;
        args.acc_re = acc.re;
        args.acc_im = acc.im;
        args.out_re = out.re;
        args.out_im = out.im;
        args.c = c;
        const bool own = args.field.count > 1 || B_ == 1;
        parallel_for(chunks_.count, threads_, [&](Index chunk, int thread) {
            kernels::StageArgs a = args;
            const Index r0 = chunk * chunks_.rows_per_chunk;
            const Index r1 = std::min(N_, r0 + chunks_.rows_per_chunk);
            if (e == Epilogue::last) {
                a.norm_partial = norm_partials_.data() + chunk * B_;
                std::fill(a.norm_partial, a.norm_partial + B_, 0.0);
            }
            if (own) {
                kernels::own_field_rows(e, a, r0, r1);
                return;
            }
            double* values = formed_.data() + 2 * chunk_nnz_ * thread;
            a.formed = values;
            a.formed_base = H_.row_start()[r0];
            kernels::form_values(H_, a.field, values, H_.row_start()[r0], H_.row_start()[r1]);
            kernels::shared_field_rows(e, a, r0, r1);
        });
    }

    // body(first, count) over the 2 N B doubles of a batch in fixed blocks on the team.
    template <class Body>
    void elementwise(const Body& body) const {
        constexpr Index kBlock = 8192;
        const Index blocks = (size_ + kBlock - 1) / kBlock;
        parallel_for(blocks, threads_, [&](Index block, int) {
            const Index i0 = block * kBlock;
            body(i0, std::min(size_, i0 + kBlock) - i0);
        });
    }

    // out = i H(u) kbar at `sample`, and Im <V_k kbar, x> of every member added to the
    // gradient at that sample; the chunks' rows on the team, their sums in chunk order.
    void adjoint_product(Index sample, ConstBatchRef kbar, ConstBatchRef x, BatchRef out,
                         double* gradient) {
        const Index B = B_;
        const int K = K_;
        const AdjointRowsArgs rows{matrices_.data(), K, field(sample), kbar, x, out, nullptr};
        parallel_for(chunks_.count, threads_, [&](Index chunk, int) {
            AdjointRowsArgs a = rows;
            a.derivative = partials_.data() + chunk * K * B;
            std::fill(a.derivative, a.derivative + K * B, 0.0);
            const Index r0 = chunk * chunks_.rows_per_chunk;
            adjoint_rows(a, r0, std::min(N_, r0 + chunks_.rows_per_chunk));
        });
        // The chunks' sums in chunk order, then into the gradient (a shared field: the sum
        // over members in member order).
        std::fill(stage_gradient_.begin(), stage_gradient_.end(), 0.0);
        for (Index chunk = 0; chunk < chunks_.count; ++chunk) {
            const double* partial = partials_.data() + chunk * K * B;
            for (Index i = 0; i < K * B; ++i) stage_gradient_[i] += partial[i];
        }
        const Index L = run_.samples;
        for (int k = 0; k < K; ++k) {
            if (run_.field_count > 1) {
                for (Index b = 0; b < B; ++b) {
                    gradient[(k * run_.field_count + first_ + b) * L + sample] +=
                        stage_gradient_[k * B + b];
                }
            } else {
                double sum = 0.0;
                for (Index b = 0; b < B; ++b) sum += stage_gradient_[k * B + b];
                gradient[k * L + sample] += sum;
            }
        }
    }

    const Rk4AdjointRun& run_;
    const PreparedHamiltonian& H_;
    Index N_, first_, B_;
    int K_;
    Index size_;
    int threads_;
    RowChunks chunks_;
    std::vector<double> own_;  // own fields, sample-major; empty for a shared field
    Index chunk_nnz_;
    std::vector<double> formed_;         // per thread: a chunk's values of a shared field
    std::vector<double> norm_partials_;  // per chunk and member, from the last stage
    std::vector<SplitMatrix> matrices_;
    std::vector<double> partials_;  // per chunk: the derivatives of its rows (K x B)
    std::vector<double> stage_gradient_;
    StateSlots work_;
};

void check_run(const Rk4AdjointRun& run) {
    if (run.samples < 1 || run.samples % 2 == 0) {
        throw std::invalid_argument("the field must hold an odd number of samples");
    }
    check_batch_sizes(run.state_count, run.field_count,
                      std::max(run.state_count, run.field_count));
    const Index steps = (run.samples - 1) / 2;
    const std::vector<Index>& saves = run.save_steps;
    for (std::size_t i = 0; i < saves.size(); ++i) {
        if (saves[i] < 0 || saves[i] > steps || (i > 0 && saves[i] <= saves[i - 1])) {
            throw std::invalid_argument("save steps must increase strictly within [0, steps]");
        }
    }
}

}  // namespace

Index rk4_segment(Index steps) {
    return std::max<Index>(1, static_cast<Index>(std::ceil(std::sqrt(steps / 4.0))));
}

namespace {

// The gradient's share of members [first, first + members): their forward pass with
// checkpoints, then their backward pass, the derivatives added to gradient. The pacer sees the
// run's progress: groups before this one count as done.
void group_gradient(const Rk4AdjointRun& run, Index first, Index members, Index groups_done,
                    Index groups, const Source& source, double* gradient, MonitorPacer& pacer) {
    Rk4Adjoint adjoint(run, first, members, pacer);
    const Index N = run.H.dimension();
    const Index B = members;
    const Index steps = (run.samples - 1) / 2;
    const Index segment = rk4_segment(steps);
    const Index segments = (steps + segment - 1) / segment;
    // Progress in steps: forward and backward steps of every group, (2 steps) per group.
    auto progress = [&](double done) {
        pacer.poll((static_cast<double>(groups_done) * 2 * steps + done) /
                   (2 * static_cast<double>(groups)));
    };

    // Forward: the state at the start of every segment.
    StateSlots checkpoints(std::max<Index>(segments, 1), N, B);
    const bool shared_state = run.state_count == 1;
    load_members(run.psi0 + (shared_state ? 0 : first * N), shared_state ? 1 : B, checkpoints[0]);
    StateSlots scratch(5, N, B);
    // The norm guard of propagate_rk4: a member whose norm grows beyond its bound stops the run.
    std::vector<double> initial, now;
    adjoint.squared_norms(checkpoints[0], initial);
    const double growth = 1.0 + run.norm_bound;
    auto check_norms = [&](Index s) {
        if (!std::isfinite(run.norm_bound)) return;
        adjoint.stepped_norms(now);
        for (Index b = 0; b < B; ++b) {
            if (!std::isfinite(now[b]) || now[b] > growth * growth * initial[b]) {
                throw NormOutOfBounds(first + b, static_cast<double>(s + 1) * run.dt,
                                      std::sqrt(now[b]), std::sqrt(initial[b]),
                                      growth * std::sqrt(initial[b]));
            }
        }
    };
    for (Index g = 0; g < segments; ++g) {
        BatchRef current = scratch[0];
        std::copy_n(checkpoints[g].re, 2 * N * B, current.re);
        const Index end = std::min(steps, (g + 1) * segment);
        for (Index s = g * segment; s < end; ++s) {
            adjoint.step(s, current, scratch[1], scratch[2], scratch[3], scratch[4]);
            std::swap_ranges(current.re, current.re + 2 * N * B, scratch[4].re);
            check_norms(s);
            progress(static_cast<double>(s + 1));
        }
        if (g + 1 < segments) std::copy_n(current.re, 2 * N * B, checkpoints[g + 1].re);
    }

    // Backward, segment by segment: slots 4 i .. 4 i + 3 hold the stage arguments of the
    // segment's step i, slot 4 i its start state.
    StateSlots stages(4 * segment + 1, N, B);
    StateSlots lambda_slot(1, N, B);
    BatchRef lambda = lambda_slot[0];
    std::fill(lambda.re, lambda.re + 2 * N * B, 0.0);
    const std::vector<Index>& saves = run.save_steps;
    Index next_save = static_cast<Index>(saves.size()) - 1;
    auto source_at = [&](Index step, ConstBatchRef psi) {
        if (next_save >= 0 && saves[static_cast<std::size_t>(next_save)] == step) {
            source(next_save--, first, psi, lambda);
        }
    };
    if (segments == 0) std::copy_n(checkpoints[0].re, 2 * N * B, stages[0].re);
    for (Index g = segments - 1; g >= 0; --g) {
        const Index first = g * segment;
        const Index end = std::min(steps, first + segment);
        std::copy_n(checkpoints[g].re, 2 * N * B, stages[0].re);
        for (Index i = 0; i < end - first; ++i) {
            adjoint.step(first + i, stages[4 * i], stages[4 * i + 1], stages[4 * i + 2],
                         stages[4 * i + 3], stages[4 * i + 4]);
            progress(static_cast<double>(2 * steps - end));
        }
        for (Index s = end - 1; s >= first; --s) {
            const Index i = s - first;
            source_at(s + 1, stages[4 * i + 4]);
            adjoint.adjoint_step(s, stages[4 * i], stages[4 * i + 1], stages[4 * i + 2],
                                 stages[4 * i + 3], lambda, gradient);
            progress(static_cast<double>(2 * steps - s));
        }
    }
    source_at(0, stages[0]);
}

}  // namespace

void rk4_gradient(const Rk4AdjointRun& run, const Source& source, double* gradient,
                  const Monitor& monitor) {
    check_run(run);
    MonitorPacer pacer(monitor);
    std::fill(gradient, gradient + run.H.controls() * run.field_count * run.samples, 0.0);
    // Members go in groups whose vectors stay in cache, one group after the other, the team
    // sharing each group's rows. The groups depend on N and B alone, never on the threads: a
    // shared field's derivative sums the groups in order, each over its members in order.
    const Index B = std::max(run.state_count, run.field_count);
    const MemberGroups split =
        member_groups(run.H.dimension(), B, 1, kGroupVectors, kFewestGroupMembers, lane_members());
    for (Index g = 0; g < split.count; ++g) {
        group_gradient(run, split.first(g), split.members(g), g, split.count, source, gradient,
                       pacer);
    }
}

}  // namespace trelvanic::ensemble::adjoint
