#include "core/tuning.hpp"
#include "dop853/adaptive_steps.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dop853/tableau.hpp"
#include "core/parallel_for.hpp"
#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::adaptive {

namespace {

// Sums kept per member and chunk by finish_step: error norms of order 5 and 3, |y_new|^2.
constexpr int kSumsPerMember = MemberSums::kSumsPerMember;
// Stage arguments combine at most this many earlier stages.
constexpr int kMaxTerms = 11;

// The stages that the solution and both error estimates read (b, e5 and e3 vanish elsewhere).
constexpr int kFinalStages[] = {0, 5, 6, 7, 8, 9, 10, 11};
constexpr int kFinalCount = static_cast<int>(sizeof(kFinalStages) / sizeof(kFinalStages[0]));

// The optional second output of a combination: partial = the sum of next[j] terms[j], the part
// of the next stage's argument that the same terms make.
struct NextSum {
    const double* coefs = nullptr;
    double* partial = nullptr;
};

// out = base + the sum of the terms j in J, in one pass: every input streams once, the output
// is written once, and the sum over terms, unrolled at compile time, stays in registers. With
// kPaired, the same pass also writes next's partial sum from the same loads.
template <bool kPaired, std::size_t... J>
[[gnu::always_inline]] inline void combine_fixed(std::index_sequence<J...>, const double* base,
                                                 const double* const* terms, const double* coefs,
                                                 NextSum next, double* __restrict out, Index begin,
                                                 Index end) {
    const double* const t[] = {terms[J]...};
    const double c[] = {coefs[J]...};
    double d[sizeof...(J)] = {};
    if constexpr (kPaired) ((d[J] = next.coefs[J]), ...);
    double* __restrict partial = next.partial;
    for (Index i = begin; i < end; ++i) {
        // The increment is summed first and added to the state last, as small terms should be.
        const double sum = (... + (c[J] * t[J][i]));
        if constexpr (kPaired) partial[i] = (... + (d[J] * t[J][i]));
        out[i] = base[i] + sum;
    }
}

template <bool kPaired, std::size_t... Counts>
[[gnu::always_inline]] inline void combine_dispatch(std::index_sequence<Counts...>,
                                                    const double* base, const double* const* terms,
                                                    const double* coefs, int count, NextSum next,
                                                    double* out, Index begin, Index end) {
    ((count == static_cast<int>(Counts) + 1
          ? combine_fixed<kPaired>(std::make_index_sequence<Counts + 1>{}, base, terms, coefs,
                                   next, out, begin, end)
          : void()),
     ...);
}

// The vector width matters here (the loops run from cache at small N).
TRELVANIC_VECTOR_CLONES void combine_range(const double* base, const double* const* terms,
                                           const double* coefs, int count, NextSum next,
                                           double* out, Index begin, Index end) {
    if (next.partial != nullptr) {
        combine_dispatch<true>(std::make_index_sequence<kMaxTerms>{}, base, terms, coefs, count,
                               next, out, begin, end);
    } else {
        combine_dispatch<false>(std::make_index_sequence<kMaxTerms>{}, base, terms, coefs, count,
                                next, out, begin, end);
    }
}

// Rows [n0, n1) of out = q o (base + the sum of the terms j in J): the sum as in combine_fixed,
// then the complex product with the row's phase. next's partial sum is not rotated.
template <bool kPaired, std::size_t... J>
[[gnu::always_inline]] inline void combine_rotated_fixed(std::index_sequence<J...>,
                                                         const double* base,
                                                         const double* const* terms,
                                                         const double* coefs, NextSum next,
                                                         RowPhases q, double* __restrict out,
                                                         Index plane, Index B, Index n0,
                                                         Index n1) {
    const double* const t[] = {terms[J]...};
    const double c[] = {coefs[J]...};
    if (B == 1) {
        // One member: rows are elements, and the loop over them vectorises.
        double d[sizeof...(J)] = {};
        if constexpr (kPaired) ((d[J] = next.coefs[J]), ...);
        double* __restrict partial = next.partial;
        for (Index n = n0; n < n1; ++n) {
            const double s_re = base[n] + (... + (c[J] * t[J][n]));
            const double s_im = base[plane + n] + (... + (c[J] * t[J][plane + n]));
            if constexpr (kPaired) {
                partial[n] = (... + (d[J] * t[J][n]));
                partial[plane + n] = (... + (d[J] * t[J][plane + n]));
            }
            out[n] = q.re[n] * s_re - q.im[n] * s_im;
            out[plane + n] = q.re[n] * s_im + q.im[n] * s_re;
        }
        return;
    }
    // Several members: the sums as one flat loop over the rows' elements of each plane (a loop
    // over a row's few members would not vectorise), then each row times its phase while the
    // rows are still in L1.
    combine_fixed<kPaired>(std::index_sequence<J...>{}, base, terms, coefs, next, out, n0 * B,
                           n1 * B);
    combine_fixed<kPaired>(std::index_sequence<J...>{}, base, terms, coefs, next, out,
                           plane + n0 * B, plane + n1 * B);
    for (Index n = n0; n < n1; ++n) {
        const double q_re = q.re[n], q_im = q.im[n];
        for (Index i = n * B; i < (n + 1) * B; ++i) {
            const double s_re = out[i], s_im = out[plane + i];
            out[i] = q_re * s_re - q_im * s_im;
            out[plane + i] = q_re * s_im + q_im * s_re;
        }
    }
}

template <bool kPaired, std::size_t... Counts>
[[gnu::always_inline]] inline void combine_rotated_dispatch(
    std::index_sequence<Counts...>, const double* base, const double* const* terms,
    const double* coefs, int count, NextSum next, RowPhases q, double* out, Index plane, Index B,
    Index n0, Index n1) {
    ((count == static_cast<int>(Counts) + 1
          ? combine_rotated_fixed<kPaired>(std::make_index_sequence<Counts + 1>{}, base, terms,
                                           coefs, next, q, out, plane, B, n0, n1)
          : void()),
     ...);
}

TRELVANIC_VECTOR_CLONES void combine_rotated_rows(const double* base, const double* const* terms,
                                                  const double* coefs, int count, NextSum next,
                                                  RowPhases q, double* out, Index plane, Index B,
                                                  Index n0, Index n1) {
    if (next.partial != nullptr) {
        combine_rotated_dispatch<true>(std::make_index_sequence<kMaxTerms>{}, base, terms, coefs,
                                       count, next, q, out, plane, B, n0, n1);
    } else {
        combine_rotated_dispatch<false>(std::make_index_sequence<kMaxTerms>{}, base, terms, coefs,
                                        count, next, q, out, plane, B, n0, n1);
    }
}

TRELVANIC_VECTOR_CLONES void scaled_squares_rows(const double* v_re, const double* v_im,
                                                 const double* y_re, const double* y_im, Index B,
                                                 double rtol, double atol, double factor,
                                                 Index r0, Index r1, double* __restrict sums) {
    for (Index b = 0; b < B; ++b) sums[b] = 0.0;
    for (Index n = r0; n < r1; ++n) {
        const Index row = n * B;
        for (Index b = 0; b < B; ++b) {
            const Index i = row + b;
            const double scale = atol + rtol * std::sqrt(y_re[i] * y_re[i] + y_im[i] * y_im[i]);
            const double re = factor * v_re[i], im = factor * v_im[i];
            sums[b] += (re * re + im * im) / (scale * scale);
        }
    }
}

struct FinalWeights {
    double b[kFinalCount];   // h b_j
    double e5[kFinalCount];  // e5_j
    double e3[kFinalCount];  // e3_j
};

// Elements [i0, i0 + count) of the end-of-step pass: y_new, and each amplitude's contributions
// to the sums (|e5|^2 and |e3|^2 over the squared scale, |y_new|^2), vectorised along the
// amplitudes whatever the batch size. With kRotate, y_new[m] is written times the phase
// (q_re[m], q_im[m]) of its element.
template <bool kRotate>
[[gnu::always_inline]] inline void finish_elements(const double* y, const double* const* k_re,
                                                   const double* const* k_im, const FinalWeights& w,
                                                   Index plane, double rtol, double atol, Index i0,
                                                   Index count, const double* q_re,
                                                   const double* q_im, double* __restrict y_new,
                                                   double* __restrict err5, double* __restrict err3,
                                                   double* __restrict norm2) {
    const double* re[kFinalCount];
    const double* im[kFinalCount];
    for (int j = 0; j < kFinalCount; ++j) {
        re[j] = k_re[j] + i0;
        im[j] = k_im[j] + i0;
    }
    y += i0;
    y_new += i0;
#pragma omp simd
    for (Index m = 0; m < count; ++m) {
        double dre = 0.0, e5re = 0.0, e3re = 0.0, dim = 0.0, e5im = 0.0, e3im = 0.0;
        for (int j = 0; j < kFinalCount; ++j) {
            const double kre = re[j][m], kim = im[j][m];
            dre += w.b[j] * kre;
            e5re += w.e5[j] * kre;
            e3re += w.e3[j] * kre;
            dim += w.b[j] * kim;
            e5im += w.e5[j] * kim;
            e3im += w.e3[j] * kim;
        }
        const double yre = y[m], yim = y[plane + m];
        const double nre = yre + dre, nim = yim + dim;
        if constexpr (kRotate) {
            y_new[m] = q_re[m] * nre - q_im[m] * nim;
            y_new[plane + m] = q_re[m] * nim + q_im[m] * nre;
        } else {
            y_new[m] = nre;
            y_new[plane + m] = nim;
        }
        const double size_new = nre * nre + nim * nim;
        const double scale = atol + rtol * std::sqrt(std::max(yre * yre + yim * yim, size_new));
        const double scale2 = scale * scale;
        err5[m] = (e5re * e5re + e5im * e5im) / scale2;
        err3[m] = (e3re * e3re + e3im * e3im) / scale2;
        norm2[m] = size_new;
    }
}

TRELVANIC_VECTOR_CLONES void finish_block(const double* y, const double* const* k_re,
                                          const double* const* k_im, const FinalWeights& w,
                                          Index plane, double rtol, double atol, Index i0,
                                          Index count, double* __restrict y_new,
                                          double* __restrict err5, double* __restrict err3,
                                          double* __restrict norm2) {
    finish_elements<false>(y, k_re, k_im, w, plane, rtol, atol, i0, count, nullptr, nullptr, y_new,
                           err5, err3, norm2);
}

TRELVANIC_VECTOR_CLONES void finish_block_rotated(const double* y, const double* const* k_re,
                                                  const double* const* k_im, const FinalWeights& w,
                                                  Index plane, double rtol, double atol, Index i0,
                                                  Index count, const double* q_re,
                                                  const double* q_im, double* __restrict y_new,
                                                  double* __restrict err5, double* __restrict err3,
                                                  double* __restrict norm2) {
    finish_elements<true>(y, k_re, k_im, w, plane, rtol, atol, i0, count, q_re, q_im, y_new, err5,
                          err3, norm2);
}

// Rows [r0, r1) of the end-of-step pass; sums gets the chunk's three sums per member, each
// accumulated over the rows in order. The pass goes in blocks of whole rows (of one row's
// members, tuning::kReduceBlock at a time, for larger groups), so that the sums add a row's
// members as one vector.
void finish_rows(const double* y, const double* const* k_re, const double* const* k_im,
                 const FinalWeights& w, Index N, Index B, double rtol, double atol, Index r0,
                 Index r1, const RowPhases* rotation, double* y_new, double* sums) {
    double* err5 = sums;
    double* err3 = sums + B;
    double* norm2 = sums + 2 * B;
    std::fill(sums, sums + kSumsPerMember * B, 0.0);
    double e5[tuning::kReduceBlock], e3[tuning::kReduceBlock], n2[tuning::kReduceBlock];
    // The phases of a block's elements, each its row's (a batch of one reads them in place).
    double q_re[tuning::kReduceBlock], q_im[tuning::kReduceBlock];
    const Index rows = std::max<Index>(1, tuning::kReduceBlock / B);
    const Index width = std::min(B, tuning::kReduceBlock);
    for (Index n0 = r0; n0 < r1; n0 += rows) {
        const Index n1 = std::min(r1, n0 + rows);
        for (Index b0 = 0; b0 < B; b0 += width) {
            const Index members = std::min(B, b0 + width) - b0;
            const Index i0 = n0 * B + b0, count = (n1 - n0) * members;
            if (rotation == nullptr) {
                finish_block(y, k_re, k_im, w, N * B, rtol, atol, i0, count, y_new, e5, e3, n2);
            } else if (B == 1) {
                finish_block_rotated(y, k_re, k_im, w, N, rtol, atol, i0, count,
                                     rotation->re + i0, rotation->im + i0, y_new, e5, e3, n2);
            } else {
                for (Index n = 0; n < n1 - n0; ++n) {
                    std::fill_n(q_re + n * members, members, rotation->re[n0 + n]);
                    std::fill_n(q_im + n * members, members, rotation->im[n0 + n]);
                }
                finish_block_rotated(y, k_re, k_im, w, N * B, rtol, atol, i0, count, q_re, q_im,
                                     y_new, e5, e3, n2);
            }
            for (Index n = 0; n < n1 - n0; ++n) {
                const Index at = n * members;
                for (Index b = 0; b < members; ++b) {
                    err5[b0 + b] += e5[at + b];
                    err3[b0 + b] += e3[at + b];
                    norm2[b0 + b] += n2[at + b];
                }
            }
        }
    }
}

}  // namespace

void evaluate_spline(const SplineField& field, double t, double* values) {
    const Index last = field.pieces - 1;
    const Index piece =
        std::clamp(static_cast<Index>(std::floor(t / field.spacing)), Index{0}, last);
    const double s = t / field.spacing - static_cast<double>(piece);
    for (Index i = 0; i < field.controls * field.count; ++i) {
        const double* c = field.coefficients + (i * field.pieces + piece) * 4;
        values[i] = ((c[0] * s + c[1]) * s + c[2]) * s + c[3];
    }
}

void combine(const double* base, const double* const* terms, const double* coefs, int count,
             double* out, Index length, int threads, const double* next_coefs, double* partial) {
    const NextSum next{next_coefs, partial};
    const Index chunks = (length + tuning::kCombineChunk - 1) / tuning::kCombineChunk;
    parallel_for(chunks, threads, [&](Index c, int) {
        combine_range(base, terms, coefs, count, next, out, c * tuning::kCombineChunk,
                      std::min(length, (c + 1) * tuning::kCombineChunk));
    });
}

void combine_rotated(const double* base, const double* const* terms, const double* coefs, int count,
                     RowPhases q, double* out, Index N, Index B, int threads,
                     const double* next_coefs, double* partial) {
    const NextSum next{next_coefs, partial};
    const Index rows = std::max<Index>(1, tuning::kCombineChunk / std::max<Index>(B, 1));
    const Index chunks = (N + rows - 1) / rows;
    parallel_for(chunks, threads, [&](Index c, int) {
        combine_rotated_rows(base, terms, coefs, count, next, q, out, N * B, B, c * rows,
                             std::min(N, (c + 1) * rows));
    });
}

MemberSums::MemberSums(Index N, Index B)
    : N_(N),
      B_(B),
      rows_per_chunk_(tuning::kReduceRows),
      chunks_((N + rows_per_chunk_ - 1) / rows_per_chunk_),
      partial_(static_cast<std::size_t>(chunks_ * kSumsPerMember * B)) {}

void MemberSums::scaled_squares(const double* v, const double* y, double rtol, double atol,
                                double* sums, int threads, double factor) {
    const Index N = N_, B = B_, rows = rows_per_chunk_, chunks = chunks_, plane = N * B;
    double* partial = partial_.data();
    parallel_for(chunks, threads, [&](Index c, int) {
        scaled_squares_rows(v, v + plane, y, y + plane, B, rtol, atol, factor, c * rows,
                            std::min(N, (c + 1) * rows), partial + c * B);
    });
    std::fill(sums, sums + B, 0.0);
    for (Index c = 0; c < chunks; ++c) {
        for (Index b = 0; b < B; ++b) sums[b] += partial[c * B + b];
    }
}

void finish_step(const double* y, const double* const* k, double h, double rtol, double atol,
                 double* y_new, double* error, double* norm2, MemberSums& sums, int threads,
                 const RowPhases* rotation) {
    const Index N = sums.dimension(), B = sums.members(), rows = sums.rows_per_chunk(),
                chunks = sums.chunks(), plane = N * B;
    FinalWeights w;
    const double* k_re[kFinalCount];
    const double* k_im[kFinalCount];
    for (int j = 0; j < kFinalCount; ++j) {
        const int stage = kFinalStages[j];
        // The error estimates carry the factor h from the start, so that their squares stay
        // finite for a Hamiltonian of any scale (the derivatives alone may be ~1e150).
        w.b[j] = h * dop853::kB[stage];
        w.e5[j] = h * dop853::kE5[stage];
        w.e3[j] = h * dop853::kE3[stage];
        k_re[j] = k[stage];
        k_im[j] = k[stage] + plane;
    }
    double* partial = sums.partial(0);
    parallel_for(chunks, threads, [&](Index c, int) {
        finish_rows(y, k_re, k_im, w, N, B, rtol, atol, c * rows, std::min(N, (c + 1) * rows),
                    rotation, y_new, partial + c * kSumsPerMember * B);
    });
    // The DOP853 norm: |h e5|^2 / sqrt((|h e5|^2 + 0.01 |h e3|^2) N), |.| weighted by the
    // scale (the estimates already hold h).
    for (Index b = 0; b < B; ++b) {
        double s5 = 0.0, s3 = 0.0, s2 = 0.0;
        for (Index c = 0; c < chunks; ++c) {
            const double* chunk = partial + c * kSumsPerMember * B;
            s5 += chunk[b];
            s3 += chunk[B + b];
            s2 += chunk[2 * B + b];
        }
        const double denominator = s5 + 0.01 * s3;
        error[b] = denominator == 0.0 ? 0.0
                                      : s5 / std::sqrt(denominator * static_cast<double>(N));
        norm2[b] = s2;
    }
}

}  // namespace trelvanic::ensemble::adaptive
