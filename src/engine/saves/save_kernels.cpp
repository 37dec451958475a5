// Sums over rows for the recorder, vectorised along the member axis like the stage kernels.
#include <algorithm>

#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::kernels {

namespace {

// The rows of run i of `runs`.
[[gnu::always_inline]] inline void run_rows(const RowRuns& runs, Index i, Index& r0, Index& r1) {
    if (runs.start != nullptr) {
        r0 = runs.start[i];
        r1 = runs.start[i + 1];
    } else {
        r0 = i * runs.rows_per_run;
        r1 = std::min(runs.rows, r0 + runs.rows_per_run);
    }
}

// The sums of members [b0, b0 + W) of a batch of B members, W fixed so that a row's members are
// a few whole vectors in registers. Each member's arithmetic is that of every other width.
// The sums of a run of rows, with the loops of norm_rows and expectation_rows.
[[gnu::always_inline]] inline void norm_run(ConstBatchRef psi, Index r0, Index r1,
                                            double* __restrict partial) {
    const Index B = psi.B;
    for (Index b = 0; b < B; ++b) partial[b] = 0.0;
    for (Index r = r0; r < r1; ++r) {
        const double* __restrict re = psi.re + r * B;
        const double* __restrict im = psi.im + r * B;
        for (Index b = 0; b < B; ++b) partial[b] += re[b] * re[b] + im[b] * im[b];
    }
}

[[gnu::always_inline]] inline void expectation_run(const OperatorRows& O, ConstBatchRef psi,
                                                   Index r0, Index r1, double* __restrict scratch,
                                                   double* __restrict partial_re,
                                                   double* __restrict partial_im) {
    const Index B = psi.B;
    double* __restrict o_re = scratch;  // (O psi)[r, :]
    double* __restrict o_im = scratch + B;
    for (Index b = 0; b < B; ++b) partial_re[b] = partial_im[b] = 0.0;
    for (Index r = r0; r < r1; ++r) {
        for (Index b = 0; b < B; ++b) o_re[b] = o_im[b] = 0.0;
        for (std::int64_t k = O.row_start[r]; k < O.row_start[r + 1]; ++k) {
            const double v_re = O.re[k];
            const double v_im = O.im[k];
            const double* __restrict x_re = psi.re + Index{O.columns[k]} * B;
            const double* __restrict x_im = psi.im + Index{O.columns[k]} * B;
            for (Index b = 0; b < B; ++b) {
                o_re[b] += v_re * x_re[b] - v_im * x_im[b];
                o_im[b] += v_re * x_im[b] + v_im * x_re[b];
            }
        }
        const double* __restrict p_re = psi.re + r * B;
        const double* __restrict p_im = psi.im + r * B;
        // conj(p) o = (p_re o_re + p_im o_im) + i (p_re o_im - p_im o_re)
        for (Index b = 0; b < B; ++b) {
            partial_re[b] += p_re[b] * o_re[b] + p_im[b] * o_im[b];
            partial_im[b] += p_re[b] * o_im[b] - p_im[b] * o_re[b];
        }
    }
}

}  // namespace

TRELVANIC_VECTOR_CLONES void norm_rows(ConstBatchRef psi, Index r0, Index r1, double* partial) {
    norm_run(psi, r0, r1, partial);
}

TRELVANIC_VECTOR_CLONES void expectation_rows(const OperatorRows& O, ConstBatchRef psi, Index r0,
                                              Index r1, double* scratch, double* partial_re,
                                              double* partial_im) {
    expectation_run(O, psi, r0, r1, scratch, partial_re, partial_im);
}

TRELVANIC_VECTOR_CLONES void norm_runs(ConstBatchRef psi, const RowRuns& runs, double* scratch,
                                       double* __restrict total) {
    const Index B = psi.B;
    for (Index b = 0; b < B; ++b) total[b] = 0.0;
    for (Index i = 0; i < runs.count; ++i) {
        Index r0, r1;
        run_rows(runs, i, r0, r1);
        norm_run(psi, r0, r1, scratch);
        for (Index b = 0; b < B; ++b) total[b] += scratch[b];
    }
}

TRELVANIC_VECTOR_CLONES void expectation_runs(const OperatorRows& O, ConstBatchRef psi,
                                              const RowRuns& runs, double* scratch,
                                              double* __restrict total_re,
                                              double* __restrict total_im) {
    const Index B = psi.B;
    double* partial_re = scratch + 2 * B;
    double* partial_im = scratch + 3 * B;
    for (Index b = 0; b < B; ++b) total_re[b] = total_im[b] = 0.0;
    for (Index i = 0; i < runs.count; ++i) {
        Index r0, r1;
        run_rows(runs, i, r0, r1);
        expectation_run(O, psi, r0, r1, scratch, partial_re, partial_im);
        for (Index b = 0; b < B; ++b) {
            total_re[b] += partial_re[b];
            total_im[b] += partial_im[b];
        }
    }
}

}  // namespace trelvanic::ensemble::kernels
