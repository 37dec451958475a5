// The continuous extension of DOP853: the interpolant of a step from its stages, so that save
// points between steps cost no step of their own. Every pass is elementwise over flat stage
// vectors, in fixed chunks, so the results do not depend on the thread count.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/tuning.hpp"
#include "dop853/adaptive_steps.hpp"
#include "dop853/tableau.hpp"
#include "core/parallel_for.hpp"
#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::adaptive {

namespace {

using dop853::kDenseTerms;

// The stages of a step that the dense output reads (its weights vanish on stages 1 .. 4).
constexpr int kUsedStages[] = {0, 5, 6, 7, 8, 9, 10, 11};
constexpr int kUsedCount = static_cast<int>(sizeof(kUsedStages) / sizeof(kUsedStages[0]));

struct PartialWeights {
    double w[kDenseTerms][kUsedCount];
};

constexpr PartialWeights partial_weights() {
    PartialWeights p{};
    for (int o = 0; o < kDenseTerms; ++o) {
        for (int j = 0; j < kUsedCount; ++j) {
            const int stage = kUsedStages[j];
            p.w[o][j] = o < dop853::kDenseStages ? dop853::kDenseA[o][stage]
                                                 : dop853::kD[o - dop853::kDenseStages][stage];
        }
    }
    return p;
}
constexpr PartialWeights kPartialWeights = partial_weights();

template <class Body>
void in_chunks(Index length, int threads, const Body& body) {
    const Index chunks = (length + tuning::kDenseChunk - 1) / tuning::kDenseChunk;
    parallel_for(chunks, threads, [&](Index c, int) {
        body(c * tuning::kDenseChunk, std::min(length, (c + 1) * tuning::kDenseChunk));
    });
}

TRELVANIC_VECTOR_CLONES void partials_range(const double* const* k, double* const* partial,
                                            Index begin, Index end) {
    const double* s[kUsedCount];
    for (int j = 0; j < kUsedCount; ++j) s[j] = k[kUsedStages[j]];
    double* p[kDenseTerms];
    for (int o = 0; o < kDenseTerms; ++o) p[o] = partial[o];
    for (Index i = begin; i < end; ++i) {
        double sums[kDenseTerms] = {};
        for (int j = 0; j < kUsedCount; ++j) {
            const double v = s[j][i];
            for (int o = 0; o < kDenseTerms; ++o) sums[o] += kPartialWeights.w[o][j] * v;
        }
        for (int o = 0; o < kDenseTerms; ++o) p[o][i] = sums[o];
    }
}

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
            F[o][i] = h * (F[o][i] + kD[m][kFirst] * f1[i] + kD[m][kFirst + 1] * k13[i] +
                           kD[m][kFirst + 2] * k14[i] + kD[m][kFirst + 3] * k15[i]);
        }
        F[0][i] = delta;
        F[1][i] = hf0 - delta;
        F[2][i] = 2.0 * delta - (hf0 + hf1);
    }
}

// The interpolant of one plane (real or imaginary parts): the start y0 and the seven
// coefficients, read through pointers that alias nothing written.
struct PlaneCoefficients {
    const double* __restrict y0;
    const double* __restrict f[kDenseTerms];
};

// out[i - begin] = the interpolant at theta for elements [begin, end) of one plane.
[[gnu::always_inline]] inline void interpolate(const PlaneCoefficients& c, double theta,
                                               Index begin, Index end, double* __restrict out) {
    const double u = 1.0 - theta;
    const double* __restrict y0 = c.y0;
    const double* __restrict f0 = c.f[0];
    const double* __restrict f1 = c.f[1];
    const double* __restrict f2 = c.f[2];
    const double* __restrict f3 = c.f[3];
    const double* __restrict f4 = c.f[4];
    const double* __restrict f5 = c.f[5];
    const double* __restrict f6 = c.f[6];
#pragma omp simd
    for (Index i = begin; i < end; ++i) {
        const double inner = f2[i] + u * (f3[i] + theta * (f4[i] + u * (f5[i] + theta * f6[i])));
        out[i - begin] = y0[i] + theta * (f0[i] + u * (f1[i] + theta * inner));
    }
}

// Rows [n0, n1) of the interpolant at theta, each row times its phase (q_re, q_im) when
// q_re is given, into out_re and out_im from their rows' start: a flat pass over the rows'
// elements, then the rotation while they are still in L1.
TRELVANIC_VECTOR_CLONES void value_rows(const PlaneCoefficients* planes, Index count, double theta,
                                        const double* q_re, const double* q_im, Index n0,
                                        Index n1, double* out_re, double* out_im) {
    interpolate(planes[0], theta, n0 * count, n1 * count, out_re);
    interpolate(planes[1], theta, n0 * count, n1 * count, out_im);
    if (q_re == nullptr) return;
    for (Index n = n0; n < n1; ++n) {
        const double c = q_re[n], s = q_im[n];
        for (Index i = (n - n0) * count; i < (n - n0 + 1) * count; ++i) {
            const double re = out_re[i], im = out_im[i];
            out_re[i] = c * re - s * im;
            out_im[i] = c * im + s * re;
        }
    }
}

// nonzero[n - n0] = whether row n of any plane holds a double other than +0 and -0 (a NaN
// counts), for rows [n0, n1) of `count` members: the bits of each row ORed, the sign left out.
TRELVANIC_VECTOR_CLONES void nonzero_rows(const double* const* planes, int plane_count, Index count,
                                          Index n0, Index n1, bool* nonzero) {
    constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63);
    for (Index n = n0; n < n1; ++n) {
        std::uint64_t bits = 0;
        for (int p = 0; p < plane_count; ++p) {
            const double* __restrict x = planes[p] + n * count;
            for (Index b = 0; b < count; ++b) {
                std::uint64_t word;
                std::memcpy(&word, x + b, sizeof word);
                bits |= word;
            }
        }
        nonzero[n - n0] = (bits & kMagnitude) != 0;
    }
}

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
    const Index rows = std::max<Index>(1, tuning::kDenseChunk / std::max<Index>(B, 1));
    const Index chunks = (N + rows - 1) / rows;
    const double sign = conjugate ? -1.0 : 1.0;
    parallel_for(chunks, threads, [&](Index c, int) {
        rotate_range(x, x + plane, q.re, q.im, sign, out, out + plane, B, c * rows,
                     std::min(N, (c + 1) * rows));
    });
}

void dense_partials(const double* const* k, double* const* partial, Index length, int threads) {
    in_chunks(length, threads, [&](Index i0, Index i1) { partials_range(k, partial, i0, i1); });
}

void dense_coefficients(const double* y0, const double* y1, const double* f0, const double* f1,
                        const double* k13, const double* k14, const double* k15, double h,
                        double* const* partial, Index length, int threads) {
    in_chunks(length, threads, [&](Index i0, Index i1) {
        coefficients_range(y0, y1, f0, f1, k13, k14, k15, h, partial, i0, i1);
    });
}

void dense_values(const double* y0, const double* const* coefficients, Index N, Index count,
                  const Index* ranges, Index range_count, const double* thetas,
                  const RowPhases* phases, int saves, double* const* out, Index out_rows) {
    // The imaginary planes follow the real planes, N * count doubles on.
    const Index plane = N * count;
    PlaneCoefficients planes[2];
    for (int part = 0; part < 2; ++part) {
        planes[part].y0 = y0 + part * plane;
        for (int o = 0; o < kDenseTerms; ++o) planes[part].f[o] = coefficients[o] + part * plane;
    }
    // Blocks of rows whose coefficients (16 planes of 1024 doubles: 128 KiB) stay in L2 while
    // every save point reads them.
    const Index block = std::max<Index>(1, 1024 / std::max<Index>(count, 1));
    const Index out_plane = out_rows * count;
    Index held = 0;  // rows written before the block
    for (Index i = 0; i < range_count; ++i) {
        for (Index n0 = ranges[2 * i]; n0 < ranges[2 * i + 1]; n0 += block) {
            const Index n1 = std::min(ranges[2 * i + 1], n0 + block);
            for (int j = 0; j < saves; ++j) {
                double* re = out[j] + held * count;
                value_rows(planes, count, thetas[j], phases ? phases[j].re : nullptr,
                           phases ? phases[j].im : nullptr, n0, n1, re, re + out_plane);
            }
            held += n1 - n0;
        }
    }
}

void dense_support(const double* y0, const double* const* coefficients, Index N, Index count,
                   std::vector<Index>& ranges) {
    const Index plane = N * count;
    const double* planes[2 * (1 + kDenseTerms)];
    for (int part = 0; part < 2; ++part) {
        planes[part * (1 + kDenseTerms)] = y0 + part * plane;
        for (int o = 0; o < kDenseTerms; ++o) {
            planes[part * (1 + kDenseTerms) + 1 + o] = coefficients[o] + part * plane;
        }
    }
    ranges.clear();
    constexpr Index kRows = tuning::kSupportRows;
    bool nonzero[kRows];
    for (Index n0 = 0; n0 < N; n0 += kRows) {
        const Index n1 = std::min(N, n0 + kRows);
        nonzero_rows(planes, 2 * (1 + kDenseTerms), count, n0, n1, nonzero);
        for (Index n = n0; n < n1; ++n) {
            if (!nonzero[n - n0]) continue;
            if (!ranges.empty() && ranges.back() == n) {
                ranges.back() = n + 1;
            } else {
                ranges.push_back(n);
                ranges.push_back(n + 1);
            }
        }
    }
}

}  // namespace trelvanic::ensemble::adaptive
