// The product k = -i H(t) x for a batch of one, on the sliced copy of the matrices: one
// vector lane per row of a slice, the state gathered by column. With a single member there are
// no members to vectorise over, and a row holds too few entries to vectorise along it; the
// rows of a slice fill the lanes instead. Each version is compiled for every count of real and
// imaginary planes up to kFixedPlanes each (1 + K for up to four control terms), so that a part
// that is zero everywhere is never read, and once for any counts. Versions for AVX-512, AVX2
// and baseline, picked at run time.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::kernels {
namespace {

constexpr Index kRows = SlicedMatrices::kSliceRows;
static_assert(kRows == 8, "the vector kernels below handle slices of eight rows");

constexpr int kFixedPlanes = 5;

struct SlicedArgs {
    const SlicedMatrices* H;
    // The control's coefficient of each plane: 1 for H0, u_k for V_k.
    const double* coefficient;
    // The planes of the real and of the imaginary part (read by the version for any counts).
    int real_planes;
    int imaginary_planes;
    const double* x_re;
    const double* x_im;
    Index N;
    double* out_re;
    double* out_im;
    // Row phases q: each output row is multiplied by conj(q[row]); none where null.
    const double* q_re;
    const double* q_im;
};

// conj(q) k, the product's row rotated.
inline void rotate(double q_re, double q_im, double& k_re, double& k_im) {
    const double re = q_re * k_re + q_im * k_im;
    k_im = q_re * k_im - q_im * k_re;
    k_re = re;
}

// Eight scalar loads: faster than the gather instruction on the cores measured, which split
// it into one load per lane anyway.
__attribute__((target("arch=x86-64-v4"))) inline __m512d gather8(const double* x,
                                                                 const std::int32_t* at) {
    const __m256d low = _mm256_setr_pd(x[at[0]], x[at[1]], x[at[2]], x[at[3]]);
    const __m256d high = _mm256_setr_pd(x[at[4]], x[at[5]], x[at[6]], x[at[7]]);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}

template <int R, int I>
__attribute__((target("arch=x86-64-v4"))) void sliced_avx512(const SlicedArgs& a, Index s0,
                                                             Index s1) {
    // Negative counts: those of the arguments (any number of planes).
    const int real = R >= 0 ? R : a.real_planes;
    const int P = R >= 0 ? R + I : a.real_planes + a.imaginary_planes;
    const Index* slice_start = a.H->slice_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.H->values();
    __m512d fixed[R + I > 0 ? R + I : 1];
    for (int p = 0; p < R + I; ++p) fixed[p] = _mm512_set1_pd(a.coefficient[p]);
    const __m512d zero = _mm512_setzero_pd();
    for (Index s = s0; s < s1; ++s) {
        __m512d rr = zero, ii = zero, ri = zero, ir = zero;
        for (Index slot = slice_start[s]; slot < slice_start[s + 1]; ++slot) {
            const std::int32_t* at = columns + slot * kRows;
            const __m512d x_re = gather8(a.x_re, at);
            const __m512d x_im = gather8(a.x_im, at);
            // The value of H(t): the coefficients times the real-part planes, then times
            // the imaginary-part planes.
            const double* plane = values + slot * P * kRows;
            __m512d v_re = zero, v_im = zero;
            for (int p = 0; p < real; ++p) {
                v_re = _mm512_fmadd_pd(R >= 0 ? fixed[p] : _mm512_set1_pd(a.coefficient[p]),
                                       _mm512_loadu_pd(plane + p * kRows), v_re);
            }
            for (int p = real; p < P; ++p) {
                v_im = _mm512_fmadd_pd(R >= 0 ? fixed[p] : _mm512_set1_pd(a.coefficient[p]),
                                       _mm512_loadu_pd(plane + p * kRows), v_im);
            }
            rr = _mm512_fmadd_pd(v_re, x_re, rr);
            ii = _mm512_fmadd_pd(v_im, x_im, ii);
            ri = _mm512_fmadd_pd(v_re, x_im, ri);
            ir = _mm512_fmadd_pd(v_im, x_re, ir);
        }
        // -i (H x): real part Im(H x), imaginary part -Re(H x).
        __m512d k_re = _mm512_add_pd(ri, ir);
        __m512d k_im = _mm512_sub_pd(ii, rr);
        const Index r = s * kRows;
        const __mmask8 rows = static_cast<__mmask8>(
            r + kRows <= a.N ? 0xff : (1u << static_cast<unsigned>(a.N - r)) - 1u);
        if (a.q_re != nullptr) {
            const __m512d q_re = _mm512_maskz_loadu_pd(rows, a.q_re + r);
            const __m512d q_im = _mm512_maskz_loadu_pd(rows, a.q_im + r);
            const __m512d re = _mm512_fmadd_pd(q_re, k_re, _mm512_mul_pd(q_im, k_im));
            k_im = _mm512_fmsub_pd(q_re, k_im, _mm512_mul_pd(q_im, k_re));
            k_re = re;
        }
        _mm512_mask_storeu_pd(a.out_re + (r - s0 * kRows), rows, k_re);
        _mm512_mask_storeu_pd(a.out_im + (r - s0 * kRows), rows, k_im);
    }
}

template <int R, int I>
__attribute__((target("arch=x86-64-v3"))) void sliced_avx2(const SlicedArgs& a, Index s0,
                                                           Index s1) {
    // Negative counts: those of the arguments (any number of planes).
    const int real = R >= 0 ? R : a.real_planes;
    const int P = R >= 0 ? R + I : a.real_planes + a.imaginary_planes;
    const Index* slice_start = a.H->slice_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.H->values();
    __m256d fixed[R + I > 0 ? R + I : 1];
    for (int p = 0; p < R + I; ++p) fixed[p] = _mm256_set1_pd(a.coefficient[p]);
    const __m256d zero = _mm256_setzero_pd();
    for (Index s = s0; s < s1; ++s) {
        // The two halves of the slice, four rows each.
        for (Index half = 0; half < kRows; half += 4) {
            __m256d rr = zero, ii = zero, ri = zero, ir = zero;
            for (Index slot = slice_start[s]; slot < slice_start[s + 1]; ++slot) {
                // Four scalar loads each: faster than the gather instruction on cores that
                // split it into one load per lane anyway.
                const std::int32_t* at = columns + slot * kRows + half;
                const __m256d x_re =
                    _mm256_setr_pd(a.x_re[at[0]], a.x_re[at[1]], a.x_re[at[2]], a.x_re[at[3]]);
                const __m256d x_im =
                    _mm256_setr_pd(a.x_im[at[0]], a.x_im[at[1]], a.x_im[at[2]], a.x_im[at[3]]);
                const double* plane = values + slot * P * kRows + half;
                __m256d v_re = zero, v_im = zero;
                for (int p = 0; p < real; ++p) {
                    v_re = _mm256_fmadd_pd(R >= 0 ? fixed[p] : _mm256_set1_pd(a.coefficient[p]),
                                       _mm256_loadu_pd(plane + p * kRows), v_re);
                }
                for (int p = real; p < P; ++p) {
                    v_im = _mm256_fmadd_pd(R >= 0 ? fixed[p] : _mm256_set1_pd(a.coefficient[p]),
                                       _mm256_loadu_pd(plane + p * kRows), v_im);
                }
                rr = _mm256_fmadd_pd(v_re, x_re, rr);
                ii = _mm256_fmadd_pd(v_im, x_im, ii);
                ri = _mm256_fmadd_pd(v_re, x_im, ri);
                ir = _mm256_fmadd_pd(v_im, x_re, ir);
            }
            alignas(32) double k_re[4], k_im[4];
            _mm256_store_pd(k_re, _mm256_add_pd(ri, ir));
            _mm256_store_pd(k_im, _mm256_sub_pd(ii, rr));
            const Index r = s * kRows + half;
            for (Index lane = 0; lane < 4 && r + lane < a.N; ++lane) {
                if (a.q_re != nullptr)
                    rotate(a.q_re[r + lane], a.q_im[r + lane], k_re[lane], k_im[lane]);
                a.out_re[r + lane - s0 * kRows] = k_re[lane];
                a.out_im[r + lane - s0 * kRows] = k_im[lane];
            }
        }
    }
}

template <int R, int I>
void sliced_baseline(const SlicedArgs& a, Index s0, Index s1) {
    const int real = R >= 0 ? R : a.real_planes;
    const int P = R >= 0 ? R + I : a.real_planes + a.imaginary_planes;
    const Index* slice_start = a.H->slice_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.H->values();
    for (Index s = s0; s < s1; ++s) {
        double rr[kRows]{}, ii[kRows]{}, ri[kRows]{}, ir[kRows]{};
        for (Index slot = slice_start[s]; slot < slice_start[s + 1]; ++slot) {
            for (Index lane = 0; lane < kRows; ++lane) {
                const Index col = columns[slot * kRows + lane];
                const double* plane = values + slot * P * kRows + lane;
                double v_re = 0.0, v_im = 0.0;
                for (int p = 0; p < real; ++p) v_re += a.coefficient[p] * plane[p * kRows];
                for (int p = real; p < P; ++p) v_im += a.coefficient[p] * plane[p * kRows];
                rr[lane] += v_re * a.x_re[col];
                ii[lane] += v_im * a.x_im[col];
                ri[lane] += v_re * a.x_im[col];
                ir[lane] += v_im * a.x_re[col];
            }
        }
        const Index r = s * kRows;
        for (Index lane = 0; lane < kRows && r + lane < a.N; ++lane) {
            double k_re = ri[lane] + ir[lane], k_im = ii[lane] - rr[lane];
            if (a.q_re != nullptr) rotate(a.q_re[r + lane], a.q_im[r + lane], k_re, k_im);
            a.out_re[r + lane - s0 * kRows] = k_re;
            a.out_im[r + lane - s0 * kRows] = k_im;
        }
    }
}

using SlicedKernel = void (*)(const SlicedArgs&, Index, Index);

// Every version for 0 .. kFixedPlanes real and imaginary planes, indexed [real][imaginary],
// and the version for any counts.
struct SlicedTable {
    SlicedKernel fixed[kFixedPlanes + 1][kFixedPlanes + 1];
    SlicedKernel any;
};
#define TRELVANIC_PLANE_ROW(kernel, r)                                                        \
    {kernel<r, 0>, kernel<r, 1>, kernel<r, 2>, kernel<r, 3>, kernel<r, 4>, kernel<r, 5>}
#define TRELVANIC_PLANE_TABLE(kernel)                                                         \
    {{TRELVANIC_PLANE_ROW(kernel, 0), TRELVANIC_PLANE_ROW(kernel, 1),                         \
      TRELVANIC_PLANE_ROW(kernel, 2), TRELVANIC_PLANE_ROW(kernel, 3),                         \
      TRELVANIC_PLANE_ROW(kernel, 4), TRELVANIC_PLANE_ROW(kernel, 5)},                        \
     kernel<-1, -1>}
static_assert(kFixedPlanes == 5, "the tables below list 0 .. 5 planes");
constexpr SlicedTable kAvx512 = TRELVANIC_PLANE_TABLE(sliced_avx512);
constexpr SlicedTable kAvx2 = TRELVANIC_PLANE_TABLE(sliced_avx2);
constexpr SlicedTable kBaseline = TRELVANIC_PLANE_TABLE(sliced_baseline);
#undef TRELVANIC_PLANE_TABLE
#undef TRELVANIC_PLANE_ROW

}  // namespace

void sliced_product(const PreparedHamiltonian& H, const FieldAt& field, const double* x_re,
                    const double* x_im, double* out_re, double* out_im, Index s0, Index s1,
                    const RowPhases* phases) {
    static const SlicedTable& table = detected_isa() == Isa::avx512 ? kAvx512
                                      : detected_isa() == Isa::avx2 ? kAvx2
                                                                    : kBaseline;
    const SlicedMatrices& sliced = H.sliced();
    const std::vector<int>& parts = sliced.parts();
    // At most 2 (1 + K) planes: the coefficients of the common counts on the stack, more in a
    // buffer of the thread's that grows once, so that no step allocates.
    constexpr std::size_t kOnStack = 2 * kFixedPlanes;
    double on_stack[kOnStack];
    static thread_local std::vector<double> buffer;
    if (parts.size() > kOnStack && buffer.size() < parts.size()) buffer.resize(parts.size());
    double* coefficient = parts.size() > kOnStack ? buffer.data() : on_stack;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const int matrix = parts[p] / 2;
        coefficient[p] = matrix == 0 ? 1.0 : field.at(matrix - 1, 0);
    }
    const SlicedArgs args{&sliced,
                          coefficient,
                          sliced.real_planes(),
                          sliced.imaginary_planes(),
                          x_re,
                          x_im,
                          H.dimension(),
                          out_re,
                          out_im,
                          phases != nullptr ? phases->re : nullptr,
                          phases != nullptr ? phases->im : nullptr};
    const int real = sliced.real_planes(), imaginary = sliced.imaginary_planes();
    const SlicedKernel kernel = real <= kFixedPlanes && imaginary <= kFixedPlanes
                                    ? table.fixed[real][imaginary]
                                    : table.any;
    kernel(args, s0, s1);
}

}  // namespace trelvanic::ensemble::kernels
