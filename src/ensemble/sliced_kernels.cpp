// The product k = -i H(ex, ey) x for a batch of one, on the sliced copy of the matrices: one
// vector lane per row of a slice, the state gathered by column. With a single member there are
// no members to vectorise over, and a row holds too few entries to vectorise along it; the
// rows of a slice fill the lanes instead. Versions for AVX-512, AVX2 and baseline, picked at
// run time.
#include <immintrin.h>

#include <algorithm>

#include "ensemble/kernels.hpp"

namespace excitation_trelvane::ensemble::kernels {
namespace {

// Multiplies slices [s0, s1) of the matrix by one state, eight rows at a time. sliced_product
// packs its arguments and calls the kernel chosen for the CPU; the three kernels read the same
// slot layout and differ in how many rows they advance together. Within a slice, four real sums
// collect the products of real and imaginary parts and are combined only at the end. Outputs are
// addressed from the first row of the range, and lanes past row N are dropped.
constexpr Index kRows = SlicedMatrices::kSliceRows;
// Stride of a slot in vectors of eight values. The kernels read vectors 0 to 5: h0, mux and muy in
// turn, real part before imaginary.
constexpr int kVectors = SlicedMatrices::kValueVectors;
static_assert(kRows == 8, "the vector kernels below handle slices of eight rows");

// Borrowed pointers for one call. x_re and x_im cover the whole state, as they are indexed by
// column, while out_re[0] and out_im[0] belong to row s0 * kRows.
struct SlicedArgs {
    const SlicedMatrices* H;
    double ex, ey;
    const double* x_re;
    const double* x_im;
    Index N;
    double* out_re;
    double* out_im;
};

// Takes a whole slice per step, since a register holds eight doubles.
__attribute__((target("arch=x86-64-v4"))) void sliced_avx512(const SlicedArgs& a, Index s0,
                                                             Index s1) {
    const Index* slice_start = a.H->slice_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.H->values();
    const __m512d ex = _mm512_set1_pd(a.ex), ey = _mm512_set1_pd(a.ey);
    // The masked gathers, with a defined source for their (never masked) lanes.
    const __m512d zero = _mm512_setzero_pd();
    for (Index s = s0; s < s1; ++s) {
        // The first letter names the matrix part and the second the state part, so Re(H x) is rr -
        // ii and Im(H x) is ri + ir. Four separate sums keep the fused multiply-adds of a slot
        // independent of each other. A slice without slots yields zeros.
        __m512d rr = _mm512_setzero_pd(), ii = rr, ri = rr, ir = rr;
        for (Index slot = slice_start[s]; slot < slice_start[s + 1]; ++slot) {
            // All eight lanes are gathered, even for a row with no entry in this slot, so a filler
            // column must still be a valid index into x and its values must be zero.
            const __m256i at =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + slot * kRows));
            const __m512d x_re = _mm512_mask_i32gather_pd(zero, 0xff, at, a.x_re, 8);
            const __m512d x_im = _mm512_mask_i32gather_pd(zero, 0xff, at, a.x_im, 8);
            // fnmadd(a, b, c) is c - a * b, so the inner call applies ex and the outer one ey.
            // With h0 = 5, mux = 2, muy = 3, ex = 1 and ey = 0.5, the inner gives 3 and the outer
            // 1.5.
            const double* v = values + slot * kVectors * kRows;
            // h0 - ex mux - ey muy, part by part.
            const __m512d v_re = _mm512_fnmadd_pd(
                ey, _mm512_loadu_pd(v + 4 * kRows),
                _mm512_fnmadd_pd(ex, _mm512_loadu_pd(v + 2 * kRows), _mm512_loadu_pd(v)));
            const __m512d v_im = _mm512_fnmadd_pd(
                ey, _mm512_loadu_pd(v + 5 * kRows),
                _mm512_fnmadd_pd(ex, _mm512_loadu_pd(v + 3 * kRows), _mm512_loadu_pd(v + kRows)));
            rr = _mm512_fmadd_pd(v_re, x_re, rr);
            ii = _mm512_fmadd_pd(v_im, x_im, ii);
            ri = _mm512_fmadd_pd(v_re, x_im, ri);
            ir = _mm512_fmadd_pd(v_im, x_re, ir);
        }
        // -i (H x): real part Im(H x), imaginary part -Re(H x).
        const __m512d k_re = _mm512_add_pd(ri, ir);
        // The order of the operands does the negation: -(rr - ii) = ii - rr.
        const __m512d k_im = _mm512_sub_pd(ii, rr);
        const Index r = s * kRows;
        // Keeps the last slice from writing past row N. For N = 13 and s = 1, r is 8 and the mask
        // is (1 << 5) - 1 = 31, the five low lanes. The slice must start below N, or the shift
        // count would not be positive.
        const __mmask8 rows = static_cast<__mmask8>(
            r + kRows <= a.N ? 0xff : (1u << static_cast<unsigned>(a.N - r)) - 1u);
        _mm512_mask_storeu_pd(a.out_re + (r - s0 * kRows), rows, k_re);
        _mm512_mask_storeu_pd(a.out_im + (r - s0 * kRows), rows, k_im);
    }
}

// Registers hold four doubles here, so each slice is walked twice, once per half, over the same
// slots.
__attribute__((target("arch=x86-64-v3"))) void sliced_avx2(const SlicedArgs& a, Index s0,
                                                           Index s1) {
    const Index* slice_start = a.H->slice_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.H->values();
    const __m256d ex = _mm256_set1_pd(a.ex), ey = _mm256_set1_pd(a.ey);
    // The masked gathers, with a defined source for their (never masked) lanes.
    const __m256d zero = _mm256_setzero_pd();
    // The gather takes a lane when the sign bit of its mask is set; all bits set selects all four.
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (Index s = s0; s < s1; ++s) {
        // The two halves of the slice, four rows each.
        for (Index half = 0; half < kRows; half += 4) {
            __m256d rr = _mm256_setzero_pd(), ii = rr, ri = rr, ir = rr;
            for (Index slot = slice_start[s]; slot < slice_start[s + 1]; ++slot) {
                const __m128i at = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(columns + slot * kRows + half));
                const __m256d x_re = _mm256_mask_i32gather_pd(zero, a.x_re, at, all, 8);
                const __m256d x_im = _mm256_mask_i32gather_pd(zero, a.x_im, at, all, 8);
                // Shifting by half once is enough: steps of kRows from here stay in the same four
                // lanes of each value vector.
                const double* v = values + slot * kVectors * kRows + half;
                const __m256d v_re = _mm256_fnmadd_pd(
                    ey, _mm256_loadu_pd(v + 4 * kRows),
                    _mm256_fnmadd_pd(ex, _mm256_loadu_pd(v + 2 * kRows), _mm256_loadu_pd(v)));
                const __m256d v_im =
                    _mm256_fnmadd_pd(ey, _mm256_loadu_pd(v + 5 * kRows),
                                     _mm256_fnmadd_pd(ex, _mm256_loadu_pd(v + 3 * kRows),
                                                      _mm256_loadu_pd(v + kRows)));
                rr = _mm256_fmadd_pd(v_re, x_re, rr);
                ii = _mm256_fmadd_pd(v_im, x_im, ii);
                ri = _mm256_fmadd_pd(v_re, x_im, ri);
                ir = _mm256_fmadd_pd(v_im, x_re, ir);
            }
            // The results pass through the stack so that the loop below can stop at N.
            // _mm256_store_pd needs the 32-byte alignment.
            alignas(32) double k_re[4], k_im[4];
            _mm256_store_pd(k_re, _mm256_add_pd(ri, ir));
            _mm256_store_pd(k_im, _mm256_sub_pd(ii, rr));
            const Index r = s * kRows + half;
            // With N = 13, the upper half of slice 1 starts at r = 12 and writes one lane; with N
            // = 10 it writes none.
            for (Index lane = 0; lane < 4 && r + lane < a.N; ++lane) {
                a.out_re[r + lane - s0 * kRows] = k_re[lane];
                a.out_im[r + lane - s0 * kRows] = k_im[lane];
            }
        }
    }
}

// The same sums in plain loops, for CPUs without the vector extensions. Rounding can differ in the
// last bits from the fused versions.
void sliced_baseline(const SlicedArgs& a, Index s0, Index s1) {
    const Index* slice_start = a.H->slice_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.H->values();
    for (Index s = s0; s < s1; ++s) {
        double rr[kRows]{}, ii[kRows]{}, ri[kRows]{}, ir[kRows]{};
        for (Index slot = slice_start[s]; slot < slice_start[s + 1]; ++slot) {
            const double* v = values + slot * kVectors * kRows;
            for (Index lane = 0; lane < kRows; ++lane) {
                const Index c = columns[slot * kRows + lane];
                const double v_re =
                    v[lane] - a.ex * v[2 * kRows + lane] - a.ey * v[4 * kRows + lane];
                const double v_im =
                    v[kRows + lane] - a.ex * v[3 * kRows + lane] - a.ey * v[5 * kRows + lane];
                rr[lane] += v_re * a.x_re[c];
                ii[lane] += v_im * a.x_im[c];
                ri[lane] += v_re * a.x_im[c];
                ir[lane] += v_im * a.x_re[c];
            }
        }
        const Index r = s * kRows;
        for (Index lane = 0; lane < kRows && r + lane < a.N; ++lane) {
            a.out_re[r + lane - s0 * kRows] = ri[lane] + ir[lane];
            a.out_im[r + lane - s0 * kRows] = ii[lane] - rr[lane];
        }
    }
}

using SlicedKernel = void (*)(const SlicedArgs&, Index, Index);

// The choice must not exceed what the CPU supports, as a wider kernel would stop on an illegal
// instruction. detected_isa also honours the environment variable that narrows it.
SlicedKernel pick_sliced() {
    switch (detected_isa()) {
        case Isa::avx512:
            return sliced_avx512;
        case Isa::avx2:
            return sliced_avx2;
        case Isa::baseline:
            break;
    }
    return sliced_baseline;
}

}  // namespace

// x must not overlap the outputs: later slices still gather from any column after earlier ones are
// stored.
void sliced_product(const PreparedHamiltonian& H, double ex, double ey, const double* x_re,
                    const double* x_im, double* out_re, double* out_im, Index s0, Index s1) {
    // Chosen on the first call and kept, with initialisation that is thread-safe; changing the
    // environment variable later has no effect.
    static const SlicedKernel kernel = pick_sliced();
    kernel(SlicedArgs{&H.sliced(), ex, ey, x_re, x_im, H.dimension(), out_re, out_im}, s0, s1);
}

}  // namespace excitation_trelvane::ensemble::kernels
