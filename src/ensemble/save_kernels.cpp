// Sums over rows for the recorder, vectorised along the member axis like the stage kernels.
#include "ensemble/row_kernels.hpp"

namespace trelvanic::ensemble::kernels {

// Sums over the rows [r0, r1) separately for each member: squared amplitudes for the norm, and
// conj(psi) times O psi for an expectation value. Both kernels clear their B partial sums first,
// so a call overwrites what an earlier chunk left there. The recorder gives each chunk its own
// partials, adds them afterwards and takes the square root of a norm only from the full total.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
void norm_rows(ConstBatchRef psi, Index r0, Index r1, double* __restrict partial) {
    const Index B = psi.B;
    for (Index b = 0; b < B; ++b) partial[b] = 0.0;
    for (Index r = r0; r < r1; ++r) {
        const double* __restrict re = psi.re + r * B;
        const double* __restrict im = psi.im + r * B;
        for (Index b = 0; b < B; ++b) partial[b] += re[b] * re[b] + im[b] * im[b];
    }
}

// Only the bra is limited to [r0, r1): the columns of O can point to any row, so psi must hold the
// whole state. scratch needs 2 * B doubles and must not be shared by concurrent calls.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
void expectation_rows(const OperatorRows& O, ConstBatchRef psi, Index r0, Index r1,
                      double* __restrict scratch, double* __restrict partial_re,
                      double* __restrict partial_im) {
    const Index B = psi.B;
    double* __restrict o_re = scratch;  // (O psi)[r, :]
    double* __restrict o_im = scratch + B;
    for (Index b = 0; b < B; ++b) partial_re[b] = partial_im[b] = 0.0;
    for (Index r = r0; r < r1; ++r) {
        // The scratch holds one row of O psi at a time, so it is cleared per row, while the
        // partials run on.
        for (Index b = 0; b < B; ++b) o_re[b] = o_im[b] = 0.0;
        for (Index k = O.row_start[r]; k < O.row_start[r + 1]; ++k) {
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

}  // namespace trelvanic::ensemble::kernels
