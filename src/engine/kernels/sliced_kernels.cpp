// The product k = -i H(t) x for a batch of one, on the sliced copy of the matrices: one
// vector lane per row of a slice, the state gathered by column. With a single member there are
// no members to vectorise over, and a row holds too few entries to vectorise along it; the
// rows of a slice fill the lanes instead. Each version is compiled for every count of real and
// imaginary planes up to kFixedPlanes each (1 + K for up to four control terms), so that a part
// that is zero everywhere is never read, and once for any counts. One template on the vector
// width (kernels/lanes.hpp, as the stage kernels): versions for AVX-512 (a slice's eight rows
// at once), AVX2 (four at a time) and baseline (one), picked at run time.
#include <algorithm>
#include <vector>

#include "kernels/lanes.hpp"
#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::kernels {
namespace {

constexpr Index kRows = SlicedMatrices::kSliceRows;
static_assert(kRows % 8 == 0, "a slice fills whole vectors of every width below");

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

// conj(q) k, the product's rows rotated.
template <class V>
__attribute__((always_inline)) inline void rotate(const V& q_re, const V& q_im, V& k_re,
                                                  V& k_im) {
    const V re = q_re * k_re + q_im * k_im;
    k_im = q_re * k_im - q_im * k_re;
    k_re = re;
}

// Slices [s0, s1) in groups of W of a slice's rows, one vector lane per row. R and I: the
// counts of real and imaginary planes, negative for the version for any counts (those of the
// arguments), so that a fixed count keeps its coefficients in registers.
template <int W, int R, int I>
__attribute__((always_inline)) inline void slices(const SlicedArgs& a, Index s0, Index s1) {
    using V = typename LaneType<W>::type;
    const int real = R >= 0 ? R : a.real_planes;
    const int P = R >= 0 ? R + I : a.real_planes + a.imaginary_planes;
    const Index* slice_start = a.H->slice_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.H->values();
    double fixed[R + I > 0 ? R + I : 1];
    for (int p = 0; p < R + I; ++p) fixed[p] = a.coefficient[p];
    for (Index s = s0; s < s1; ++s) {
        for (Index group = 0; group < kRows; group += W) {
            V rr{}, ii{}, ri{}, ir{};
            for (Index slot = slice_start[s]; slot < slice_start[s + 1]; ++slot) {
                const std::int32_t* at = columns + slot * kRows + group;
                V x_re, x_im;
                gather(x_re, a.x_re, at);
                gather(x_im, a.x_im, at);
                // The value of H(t): the coefficients times the real-part planes, then times
                // the imaginary-part planes.
                const double* plane = values + slot * P * kRows + group;
                V v_re{}, v_im{};
                for (int p = 0; p < real; ++p) {
                    V part;
                    load(part, plane + p * kRows);
                    v_re += (R >= 0 ? fixed[p] : a.coefficient[p]) * part;
                }
                for (int p = real; p < P; ++p) {
                    V part;
                    load(part, plane + p * kRows);
                    v_im += (R >= 0 ? fixed[p] : a.coefficient[p]) * part;
                }
                rr += v_re * x_re;
                ii += v_im * x_im;
                ri += v_re * x_im;
                ir += v_im * x_re;
            }
            // -i (H x): real part Im(H x), imaginary part -Re(H x).
            V k_re = ri + ir;
            V k_im = ii - rr;
            const Index r = s * kRows + group;
            if (r >= a.N) break;
            double* out_re = a.out_re + (r - s0 * kRows);
            double* out_im = a.out_im + (r - s0 * kRows);
            if (r + W <= a.N) {
                if (a.q_re != nullptr) {
                    V q_re, q_im;
                    load(q_re, a.q_re + r);
                    load(q_im, a.q_im + r);
                    rotate(q_re, q_im, k_re, k_im);
                }
                store(out_re, k_re);
                store(out_im, k_im);
            } else {
                // The last rows of the matrix, fewer than a vector.
                const Index lanes = a.N - r;
                if (a.q_re != nullptr) {
                    V q_re, q_im;
                    load_first(q_re, a.q_re + r, lanes);
                    load_first(q_im, a.q_im + r, lanes);
                    rotate(q_re, q_im, k_re, k_im);
                }
                store_first(out_re, k_re, lanes);
                store_first(out_im, k_im, lanes);
            }
        }
    }
}

template <int R, int I>
__attribute__((target("arch=x86-64-v4"))) void sliced_avx512(const SlicedArgs& a, Index s0,
                                                             Index s1) {
    slices<8, R, I>(a, s0, s1);
}
template <int R, int I>
__attribute__((target("arch=x86-64-v3"))) void sliced_avx2(const SlicedArgs& a, Index s0,
                                                           Index s1) {
    slices<4, R, I>(a, s0, s1);
}
template <int R, int I>
void sliced_baseline(const SlicedArgs& a, Index s0, Index s1) {
    slices<1, R, I>(a, s0, s1);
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
