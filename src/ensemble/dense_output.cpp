// The continuous extension of DOP853: the interpolant of a step from its stages, so that save
// points between steps cost no step of their own. Every pass is elementwise over flat stage
// vectors, in fixed chunks, so the results do not depend on the thread count.
#include <algorithm>

#include "ensemble/adaptive_steps.hpp"
#include "ensemble/dop853_tableau.hpp"
#include "ensemble/kernels.hpp"
#include "ensemble/parallel_for.hpp"

namespace excitation_trelvane::ensemble::adaptive {

namespace {

using dop853::kDenseTerms;

// Elements per chunk handed to a thread.
constexpr Index kChunk = 2048;

// The stages of a step that the dense output reads (its weights vanish on stages 1 .. 4).
constexpr int kUsedStages[] = {0, 5, 6, 7, 8, 9, 10, 11};
constexpr int kUsedCount = static_cast<int>(sizeof(kUsedStages) / sizeof(kUsedStages[0]));

// Row o holds the weights of one partial sum, with one column per entry of kUsedStages and not per
// stage number: column 1 belongs to stage 5.
struct PartialWeights {
    double w[kDenseTerms][kUsedCount];
};

constexpr PartialWeights partial_weights() {
    PartialWeights p{};
    for (int o = 0; o < kDenseTerms; ++o) {
        for (int j = 0; j < kUsedCount; ++j) {
            const int stage = kUsedStages[j];
            // The first rows build the arguments of the extra dense stages, and the rest begin the
            // higher coefficients. With three dense stages, row 4 takes its weights from kD[1].
            p.w[o][j] = o < dop853::kDenseStages ? dop853::kDenseA[o][stage]
                                                 : dop853::kD[o - dop853::kDenseStages][stage];
        }
    }
    return p;
}
// Worked out at compile time, so the hot loop reads packed weights without looking up stage
// numbers.
constexpr PartialWeights kPartialWeights = partial_weights();

template <class Body>
void in_chunks(Index length, int threads, const Body& body) {
    // Rounding up keeps the tail: a length of 5000 gives 3 chunks, the last covering 4096 to 5000.
    // A length of 0 gives none.
    const Index chunks = (length + kChunk - 1) / kChunk;
    parallel_for(chunks, threads,
                 [&](Index c, int) { body(c * kChunk, std::min(length, (c + 1) * kChunk)); });
}

TRELVANIC_VECTOR_CLONES void partials_range(const double* const* k, double* const* partial,
                                            Index begin, Index end) {
    const double* s[kUsedCount];
    for (int j = 0; j < kUsedCount; ++j) s[j] = k[kUsedStages[j]];
    double* p[kDenseTerms];
    for (int o = 0; o < kDenseTerms; ++o) p[o] = partial[o];
    for (Index i = begin; i < end; ++i) {
        // Each stage value is read once and serves all the sums, which are gathered in locals and
        // then overwrite the old contents of partial.
        double sums[kDenseTerms] = {};
        for (int j = 0; j < kUsedCount; ++j) {
            const double v = s[j][i];
            for (int o = 0; o < kDenseTerms; ++o) sums[o] += kPartialWeights.w[o][j] * v;
        }
        for (int o = 0; o < kDenseTerms; ++o) p[o][i] = sums[o];
    }
}

// Turns the partial sums into coefficients in place, so it must run exactly once after each
// partials pass. The first rows are overwritten, so the extra stages k13 to k15 must have been
// computed from them beforehand.
TRELVANIC_VECTOR_CLONES void coefficients_range(const double* y0, const double* y1,
                                                const double* f0, const double* f1,
                                                const double* k13, const double* k14,
                                                const double* k15, double h,
                                                double* const* partial, Index begin, Index end) {
    using dop853::kD;
    constexpr int kFirst = dop853::kStages;  // stage 12, the derivative at the end point
    double* F[kDenseTerms];
    for (int o = 0; o < kDenseTerms; ++o) F[o] = partial[o];
    for (Index i = begin; i < end; ++i) {
        const double delta = y1[i] - y0[i];
        const double hf0 = h * f0[i], hf1 = h * f1[i];
        for (int m = 0; m < 4; ++m) {
            const int o = dop853::kDenseStages + m;
            // The stored sum already covers the stages up to 11; this adds the end-point
            // derivative and the three extra stages, then scales by h.
            F[o][i] = h * (F[o][i] + kD[m][kFirst] * f1[i] + kD[m][kFirst + 1] * k13[i] +
                           kD[m][kFirst + 2] * k14[i] + kD[m][kFirst + 3] * k15[i]);
        }
        // These three fix values and slopes at both ends. For y0 = 1, y1 = 3, hf0 = 1 and hf1 = 4
        // they are 2, -1 and -1: the start slope is F0 + F1 = 1 and the end slope F0 - F1 - F2 =
        // 4.
        F[0][i] = delta;
        F[1][i] = hf0 - delta;
        F[2][i] = 2.0 * delta - (hf0 + hf1);
    }
}

// The interpolant at one theta for one element.
[[gnu::always_inline]] inline double interpolate(const double* y0, const double* const* F,
                                                 Index i, double theta, double u) {
    // Factors of theta and u alternate, so theta = 0 returns y0 and theta = 1 returns y0 + F0,
    // which is y1 up to rounding. With F = 2, -1, -1 and zeros after, y0 = 1 and theta = 0.5,
    // inner is -1 and the result 1.625.
    const double inner =
        F[2][i] + u * (F[3][i] + theta * (F[4][i] + u * (F[5][i] + theta * F[6][i])));
    return y0[i] + theta * (F[0][i] + u * (F[1][i] + theta * inner));
}

TRELVANIC_VECTOR_CLONES void values_rows(const double* y0, const double* const* F, Index N,
                                         Index count, const double* thetas, int saves,
                                         double* const* out, Index B, Index first, Index n0,
                                         Index n1) {
    // Input rows are count wide but output rows B wide, so the two need separate plane sizes. With
    // count = 2, B = 8 and first = 4, row 3 of member 1 is read at 7 and written at 29.
    const Index plane = N * count, out_plane = N * B;
    for (int j = 0; j < saves; ++j) {
        const double theta = thetas[j], u = 1.0 - theta;
        double* re = out[j] + first;
        double* im = re + out_plane;
        for (Index n = n0; n < n1; ++n) {
            for (Index b = 0; b < count; ++b) {
                const Index i = n * count + b;
                re[n * B + b] = interpolate(y0, F, i, theta, u);
                im[n * B + b] = interpolate(y0 + plane, F + kDenseTerms, i, theta, u);
            }
        }
    }
}

// Multiplies each row by its phase, or by the conjugate when sign is -1. Both parts are read
// before either is written, so out may be x itself.
TRELVANIC_VECTOR_CLONES void rotate_range(const double* x_re, const double* x_im,
                                          const double* q_re, const double* q_im, double sign,
                                          double* out_re, double* out_im, Index B, Index n0,
                                          Index n1) {
    for (Index n = n0; n < n1; ++n) {
        const double c = q_re[n], s = sign * q_im[n];
        for (Index i = n * B; i < (n + 1) * B; ++i) {
            const double re = x_re[i], im = x_im[i];
            out_re[i] = c * re - s * im;
            out_im[i] = c * im + s * re;
        }
    }
}

}  // namespace

void rotate_rows(const double* x, RowPhases q, bool conjugate, double* out, Index N, Index B,
                 int threads) {
    const Index plane = N * B;
    // Chunks are cut at whole rows because a row shares one phase. B = 16 gives 128 rows per
    // chunk, and a B above 2048 still gives one; the inner maximum avoids dividing by zero.
    const Index rows = std::max<Index>(1, kChunk / std::max<Index>(B, 1));
    const Index chunks = (N + rows - 1) / rows;
    const double sign = conjugate ? -1.0 : 1.0;
    parallel_for(chunks, threads, [&](Index c, int) {
        rotate_range(x, x + plane, q.re, q.im, sign, out, out + plane, B, c * rows,
                     std::min(N, (c + 1) * rows));
    });
}

// First pass of the dense output, reading stages 0 and 5 to 11. The length counts doubles, so it
// must span both planes for dense_values to find its imaginary parts.
void dense_partials(const double* const* k, double* const* partial, Index length, int threads) {
    in_chunks(length, threads, [&](Index i0, Index i1) { partials_range(k, partial, i0, i1); });
}

// Second pass, on the same arrays that dense_partials filled and with the same length.
void dense_coefficients(const double* y0, const double* y1, const double* f0, const double* f1,
                        const double* k13, const double* k14, const double* k15, double h,
                        double* const* partial, Index length, int threads) {
    in_chunks(length, threads, [&](Index i0, Index i1) {
        coefficients_range(y0, y1, f0, f1, k13, k14, k15, h, partial, i0, i1);
    });
}

void dense_values(const double* y0, const double* const* coefficients, Index N, Index count,
                  const double* thetas, int saves, double* const* out, Index B, Index first,
                  Index n0, Index n1) {
    // The imaginary planes of the coefficients follow their real planes.
    const double* F[2 * kDenseTerms];
    // Listing the imaginary planes as a second set of pointers lets one interpolation routine
    // serve both parts with the same index.
    for (int o = 0; o < kDenseTerms; ++o) {
        F[o] = coefficients[o];
        F[kDenseTerms + o] = coefficients[o] + N * count;
    }
    // Only rows n0 up to n1 are written, on the calling thread, so callers can divide the rows
    // among themselves.
    values_rows(y0, F, N, count, thetas, saves, out, B, first, n0, n1);
}

}  // namespace excitation_trelvane::ensemble::adaptive
