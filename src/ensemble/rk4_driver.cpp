// The batched RK4 driver. Each step is one parallel region of four stage loops over fixed row
// chunks; a stage forms the shared-field values of its rows and then their products, with the
// RK4 combination fused in, so the state vectors are touched once per stage.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ensemble/ensemble.hpp"
#include "ensemble/kernels.hpp"
#include "propagation/fork_safety.hpp"

namespace excitation_trelvane::ensemble {

namespace {

using kernels::Epilogue;

// One RK4 stage: its epilogue, the field sample it reads, whether it forms new values (the
// third stage reuses the midpoint values of the second), and its buffers.
struct Stage {
    Epilogue epilogue;
    Index sample_offset;
    bool forms_values;
    kernels::StageArgs args;
};

// Samples of member-major fields (Bf x L) regrouped sample-major (L x Bf), so that the field
// values of all members at one sample are contiguous for the kernels.
std::vector<double> sample_major(const double* field, Index members, Index samples) {
    std::vector<double> out(static_cast<std::size_t>(members * samples));
    for (Index b = 0; b < members; ++b) {
        for (Index j = 0; j < samples; ++j) out[j * members + b] = field[b * samples + j];
    }
    return out;
}

void check_run(const Rk4Run& run, Index B) {
    const Index steps = (run.samples - 1) / 2;
    if (run.samples < 1 || run.samples % 2 == 0) {
        throw std::invalid_argument("the field must hold an odd number of samples");
    }
    if ((run.state_count != 1 && run.state_count != B) ||
        (run.field_count != 1 && run.field_count != B)) {
        throw std::invalid_argument("state and field batch sizes must be 1 or the batch size");
    }
    const std::vector<Index>& saves = run.save_steps;
    if (saves.empty() || saves.front() != 0 || saves.back() != steps) {
        throw std::invalid_argument("save steps must start at 0 and end at the last step");
    }
    for (std::size_t i = 1; i < saves.size(); ++i) {
        if (saves[i] <= saves[i - 1]) {
            throw std::invalid_argument("save steps must increase strictly");
        }
    }
}

}  // namespace

void load_members(const Complex* rows, Index Bs, BatchRef out) {
    for (Index n = 0; n < out.N; ++n) {
        for (Index b = 0; b < out.B; ++b) {
            const Complex z = rows[(Bs == 1 ? 0 : b) * out.N + n];
            out.re[n * out.B + b] = z.real();
            out.im[n * out.B + b] = z.imag();
        }
    }
}

std::string norm_growth_message(Index member, double initial, double now, Index step,
                                Index steps, double dt) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "the norm of member %lld grew from %.6g to %.6g at step %lld (of %lld); the "
                  "step dt = %.6g is unstable for this Hamiltonian and field: use a smaller dt",
                  static_cast<long long>(member), initial, now, static_cast<long long>(step),
                  static_cast<long long>(steps), dt);
    return text;
}

void propagate_rk4(const Rk4Run& run, SaveRecorder& recorder, const Monitor& monitor) {
    const PreparedHamiltonian& H = run.H;
    const Index N = H.dimension();
    const Index B = std::max(run.state_count, run.field_count);
    check_run(run, B);
    const Index L = run.samples;
    const Index steps = (L - 1) / 2;
    const double dt = run.dt;

    BatchState psi(N, B), acc(N, B), xa(N, B), xb(N, B);
    load_members(run.psi0, run.state_count, psi.ref());

    // With one field for all members the values are formed once per stage; with a field per
    // member each member forms its own in registers.
    const bool own_field = run.field_count > 1;
    std::vector<double> ex_samples, ey_samples;
    if (own_field) {
        ex_samples = sample_major(run.ex, B, L);
        ey_samples = sample_major(run.ey, B, L);
    }
    std::vector<double> formed(own_field ? 0 : 2 * static_cast<std::size_t>(H.nnz()));

    const RowChunks chunks = kernels::row_chunks(N, B, H.nnz());
    std::vector<double> norm_partial(static_cast<std::size_t>(std::max<Index>(chunks.count, 1) * B));
    const int team = static_cast<int>(
        std::min<Index>(usable_threads(std::max(run.threads, 1)), std::max<Index>(chunks.count, 1)));

    // Squared norms at the start and the largest squared norm each member may reach.
    std::vector<double> initial(static_cast<std::size_t>(B)), allowed(static_cast<std::size_t>(B));
    kernels::norm_rows(psi.cref(), 0, N, initial.data());
    const double factor = (1.0 + run.norm_growth_limit) * (1.0 + run.norm_growth_limit);
    for (Index b = 0; b < B; ++b) allowed[b] = initial[b] == 0.0 ? 0.0 : factor * initial[b];

    auto stage_args = [&](ConstBatchRef x, BatchRef out, double c) {
        kernels::StageArgs a{};
        a.H = &H;
        a.formed = formed.data();
        a.x = x;
        a.psi_re = psi.ref().re;
        a.psi_im = psi.ref().im;
        a.acc_re = acc.ref().re;
        a.acc_im = acc.ref().im;
        a.out_re = out.re;
        a.out_im = out.im;
        a.c = c;
        return a;
    };
    Stage stages[4] = {
        {Epilogue::first, 0, true, stage_args(psi.cref(), xa.ref(), dt * 0.5)},
        {Epilogue::middle, 1, true, stage_args(xa.cref(), xb.ref(), dt * 0.5)},
        {Epilogue::middle, 1, false, stage_args(xb.cref(), xa.ref(), dt)},
        {Epilogue::last, 2, true, stage_args(xa.cref(), psi.ref(), dt * 0.16666666666666666)},
    };
    double* formed_values = formed.data();
    double* partials = norm_partial.data();

    MonitorPacer pacer(monitor);
    std::size_t next_save = 0;
    recorder.record(static_cast<Index>(next_save++), psi.cref());
    for (Index s = 0; s < steps; ++s) {
        for (Stage& stage : stages) {
            const Index sample = 2 * s + stage.sample_offset;
            stage.args.field = own_field
                                   ? FieldAt{ex_samples.data() + sample * B,
                                             ey_samples.data() + sample * B, B}
                                   : FieldAt{run.ex + sample, run.ey + sample, 1};
        }
#pragma omp parallel num_threads(team) if (team > 1) default(none) \
    shared(H, stages, chunks, own_field, formed_values, partials, N, B)
        for (const Stage& stage : stages) {
#pragma omp for schedule(dynamic)
            for (Index chunk = 0; chunk < chunks.count; ++chunk) {
                const Index r0 = chunk * chunks.rows_per_chunk;
                const Index r1 = std::min(N, r0 + chunks.rows_per_chunk);
                kernels::StageArgs args = stage.args;
                if (stage.epilogue == Epilogue::last) {
                    args.norm_partial = partials + chunk * B;
                    std::fill(args.norm_partial, args.norm_partial + B, 0.0);
                }
                if (own_field) {
                    kernels::own_field_rows(stage.epilogue, args, r0, r1);
                } else {
                    if (stage.forms_values) {
                        kernels::form_values(H, args.field.ex[0], args.field.ey[0], formed_values,
                                             H.row_start()[r0], H.row_start()[r1]);
                    }
                    kernels::shared_field_rows(stage.epilogue, args, r0, r1);
                }
            }
        }

        // The squared norms after the step, chunk sums added in chunk order.
        for (Index b = 0; b < B; ++b) {
            double q = 0.0;
            for (Index chunk = 0; chunk < chunks.count; ++chunk) q += partials[chunk * B + b];
            if (!std::isfinite(q) || q > allowed[b]) {
                throw NormGrowth(norm_growth_message(b, std::sqrt(initial[b]), std::sqrt(q),
                                                     s + 1, steps, dt));
            }
        }
        if (s + 1 == run.save_steps[next_save]) {
            recorder.record(static_cast<Index>(next_save++), psi.cref());
        }
        pacer.poll(static_cast<double>(s + 1));
    }
    recorder.finish(psi.cref());
}

}  // namespace excitation_trelvane::ensemble
