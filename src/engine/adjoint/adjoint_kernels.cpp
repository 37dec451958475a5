// The adjoint drivers' kernels. The adjoint stage kernel: for each row and each run of eight
// members (whose values fill vector registers), the products of H0 and of every V_k with kbar,
// then i H(u) kbar from them and Im <V_k kbar, x> of the row. Then the element-wise arithmetic
// of the RK4 stages and of their adjoints. Versions for AVX-512, AVX2 and baseline x86-64.
#include "adjoint/adjoint_kernels.hpp"

#include <algorithm>
#include <cstring>

#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::adjoint {

namespace {

// Eight doubles are 64 bytes: one AVX-512 register, two AVX2 registers or four baseline ones.
// adjoint_rows advances by this count.
constexpr Index kLanes = 8;

// Eight members' values (GCC vector type); plain double for a batch's last few members.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

// memcpy makes no alignment demand on p, which matters because b0 offsets and odd batch sizes put
// a block at any double. The same code serves Lanes and plain double.
template <class V>
__attribute__((always_inline)) inline void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
__attribute__((always_inline)) inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// The product of one matrix with kbar on row r for the members from b0 (eight of them for
// Lanes, one for double).
template <SplitMatrix::Kind kKind, class V>
__attribute__((always_inline)) inline void kind_product(const SplitMatrix& M, ConstBatchRef kbar,
                                                        Index r, Index b0, V& re, V& im) {
    // A row without entries in M leaves both sums at zero.
    re = V{};
    im = V{};
    const Index B = kbar.B;
    for (std::int64_t p = M.row_start[r]; p < M.row_start[r + 1]; ++p) {
        // Members of one row are adjacent, so with B = 10, column 3 and b0 = 8 the block starts at
        // 38. The column is widened to Index before the multiplication.
        const Index at = Index{M.columns[p]} * B + b0;
        V kr, ki;
        load(kr, kbar.re + at);
        load(ki, kbar.im + at);
        // An imaginary entry i m takes kr + i ki to -m ki + i m kr, so the one-part kinds need
        // half the multiplications of the complex one.
        if constexpr (kKind == SplitMatrix::Kind::real) {
            re += M.re[p] * kr;
            im += M.re[p] * ki;
        } else if constexpr (kKind == SplitMatrix::Kind::imaginary) {
            re -= M.im[p] * ki;
            im += M.im[p] * kr;
        } else {
            re += M.re[p] * kr - M.im[p] * ki;
            im += M.re[p] * ki + M.im[p] * kr;
        }
    }
}

template <class V>
__attribute__((always_inline)) inline void row_product(const SplitMatrix& M, ConstBatchRef kbar,
                                                       Index r, Index b0, V& re, V& im) {
    // The kind is chosen once per row and block, which keeps the loop over entries free of that
    // branch.
    switch (M.kind) {
        case SplitMatrix::Kind::real:
            return kind_product<SplitMatrix::Kind::real>(M, kbar, r, b0, re, im);
        case SplitMatrix::Kind::imaginary:
            return kind_product<SplitMatrix::Kind::imaginary>(M, kbar, r, b0, re, im);
        case SplitMatrix::Kind::complex:
            return kind_product<SplitMatrix::Kind::complex>(M, kbar, r, b0, re, im);
    }
}

// Each V_k product is formed once and used twice: scaled by u_k it joins the H0 product in hr and
// hi, and unscaled it gives the derivative. The derivative is accumulated over rows, so the caller
// must zero it first and give concurrent row ranges separate buffers, as adjoint_product does per
// chunk.
template <class V>
__attribute__((always_inline)) inline void row_block(const AdjointRowsArgs& a, Index r,
                                                     Index b0) {
    const Index B = a.x.B;
    const int K = a.controls;
    V hr, hi, xr, xi;
    row_product(a.matrices[0], a.kbar, r, b0, hr, hi);
    load(xr, a.x.re + r * B + b0);
    load(xi, a.x.im + r * B + b0);
    const bool own = a.field.count > 1;
    for (int k = 0; k < K; ++k) {
        V vr, vi, u, d;
        row_product(a.matrices[k + 1], a.kbar, r, b0, vr, vi);
        const double* values = a.field.values + k * a.field.stride;
        if (own) {
            load(u, values + b0);
        } else {
            // Adding a scalar to a zero vector copies it to all lanes; with V = double it is the
            // plain value.
            u = V{} + values[0];
        }
        hr += u * vr;
        hi += u * vi;
        double* derivative = a.derivative + k * B + b0;
        load(d, derivative);
        // This is the imaginary part of conj(v) x. For v = 1 + 2i and x = 3 + 4i the product is 11
        // - 2i, and 1*4 - 2*3 = -2.
        d += vr * xi - vi * xr;
        store(derivative, d);
    }
    // i (hr + i hi) = -hi + i hr, hence the swapped planes. out must not overlap kbar, whose rows
    // are still read for later rows.
    store(a.out.re + r * B + b0, V(-hi));
    store(a.out.im + r * B + b0, hr);
}

}  // namespace

// A record holds the real and imaginary parts of matrix m at 2 m and 2 m + 1, with m = 0 for H0.
// Each pass over H extracts one matrix.
std::vector<SplitMatrix> split_matrices(const PreparedHamiltonian& H) {
    const Index N = H.dimension();
    std::vector<SplitMatrix> out(static_cast<std::size_t>(H.controls() + 1));
    for (int m = 0; m <= H.controls(); ++m) {
        SplitMatrix& M = out[static_cast<std::size_t>(m)];
        bool any_re = false, any_im = false;
        M.row_start.push_back(0);
        for (Index r = 0; r < N; ++r) {
            for (std::int64_t p = H.row_start()[r]; p < H.row_start()[r + 1]; ++p) {
                const double* record = H.records() + p * H.record_size();
                if (record[2 * m] == 0.0 && record[2 * m + 1] == 0.0) continue;
                M.columns.push_back(H.columns()[p]);
                M.re.push_back(record[2 * m]);
                M.im.push_back(record[2 * m + 1]);
                any_re = any_re || record[2 * m] != 0.0;
                any_im = any_im || record[2 * m + 1] != 0.0;
            }
            // Pushed for empty rows too, so there are N + 1 offsets and r + 1 is valid in
            // kind_product. Rows with 2, 0 and 1 entries give 0, 2, 2, 3.
            M.row_start.push_back(static_cast<std::int64_t>(M.columns.size()));
        }
        // A matrix with no nonzero entry counts as real, and its products come out zero.
        M.kind = any_im ? (any_re ? SplitMatrix::Kind::complex : SplitMatrix::Kind::imaginary)
                        : SplitMatrix::Kind::real;
    }
    return out;
}

TRELVANIC_VECTOR_CLONES
void adjoint_rows(const AdjointRowsArgs& args, Index r0, Index r1) {
    const Index B = args.x.B;
    for (Index r = r0; r < r1; ++r) {
        Index b0 = 0;
        // With B = 19, blocks start at 0 and 8, then members 16, 17 and 18 go singly.
        for (; b0 + kLanes <= B; b0 += kLanes) row_block<Lanes>(args, r, b0);
        for (; b0 < B; ++b0) row_block<double>(args, r, b0);
    }
}

// Given k1 to k4 in turn, acc becomes k1, k1 + 2 k2, then k1 + 2 k2 + 2 k3, and the last stage
// adds k4 itself. The first stage overwrites acc, so it needs no clearing.
TRELVANIC_VECTOR_CLONES
void forward_stage(Stage stage, Index size, const double* __restrict x1, const double* __restrict k,
                   double* __restrict acc, double* __restrict out, double c) {
    switch (stage) {
        case Stage::first:
            for (Index i = 0; i < size; ++i) {
                acc[i] = k[i];
                out[i] = x1[i] + c * k[i];
            }
            return;
        case Stage::middle:
            for (Index i = 0; i < size; ++i) {
                acc[i] = acc[i] + 2.0 * k[i];
                out[i] = x1[i] + c * k[i];
            }
            return;
        case Stage::last:
            for (Index i = 0; i < size; ++i) out[i] = x1[i] + c * (acc[i] + k[i]);
            return;
    }
}

TRELVANIC_VECTOR_CLONES
void adjoint_start(Index size, const double* __restrict lambda, double* __restrict next,
                   double* __restrict kbar, double c) {
    for (Index i = 0; i < size; ++i) {
        next[i] = lambda[i];
        kbar[i] = c * lambda[i];
    }
}

// Runs for stages 3, 2 and 1 in that order. For stage 3, k3 enters the result with weight h/3 and
// x4 with weight h, so a = h/3 and c = h. xbar is the later stage's, and next collects it.
TRELVANIC_VECTOR_CLONES
void adjoint_middle(Index size, const double* __restrict lambda, const double* __restrict xbar,
                    double* __restrict next, double* __restrict kbar, double a, double c) {
    for (Index i = 0; i < size; ++i) {
        next[i] += xbar[i];
        kbar[i] = a * lambda[i] + c * xbar[i];
    }
}

// lambda is overwritten only here, since every earlier stage of the step still reads the old
// value.
TRELVANIC_VECTOR_CLONES
void adjoint_finish(Index size, const double* __restrict next, const double* __restrict xbar,
                    double* __restrict lambda) {
    for (Index i = 0; i < size; ++i) lambda[i] = next[i] + xbar[i];
}

}  // namespace trelvanic::ensemble::adjoint
