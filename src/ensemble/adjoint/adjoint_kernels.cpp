// The adjoint drivers' kernels. The adjoint stage kernel: for each row and each run of eight members (whose values fill
// vector registers), the products of H0 and of every V_k with kbar, then i H(u) kbar from them
// and Im <V_k kbar, x> of the row. Then the element-wise arithmetic of the RK4 stages and of
// their adjoints. Versions for AVX-512, AVX2 and baseline x86-64.
#include "ensemble/adjoint/adjoint_kernels.hpp"

#include <algorithm>
#include <cstring>

#include "ensemble/row_kernels.hpp"

namespace trelvanic::ensemble::adjoint {

namespace {

constexpr Index kLanes = 8;

// Eight members' values (GCC vector type); plain double for a batch's last few members.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

template <class V>
__attribute__((always_inline)) inline void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
__attribute__((always_inline)) inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// The product of matrix m (0: H0, k: V_k) with kbar on row r for the members from b0 (eight
// of them for Lanes, one for double). The matrices are merged onto one pattern and physical
// ones are mostly real or imaginary: exact zeros are skipped (they would add nothing but
// signed zeros).
template <class V>
__attribute__((always_inline)) inline void row_product(const PreparedHamiltonian& H, int m,
                                                       ConstBatchRef kbar, Index r, Index b0,
                                                       V& re, V& im) {
    re = V{};
    im = V{};
    const Index B = kbar.B;
    const Index record_size = H.record_size();
    for (std::int64_t p = H.row_start()[r]; p < H.row_start()[r + 1]; ++p) {
        const double* record = H.records() + p * record_size;
        const double vr = record[2 * m];
        const double vi = record[2 * m + 1];
        const Index at = Index{H.columns()[p]} * B + b0;
        V kr, ki;
        load(kr, kbar.re + at);
        load(ki, kbar.im + at);
        if (vi == 0.0) {
            if (vr == 0.0) continue;
            re += vr * kr;
            im += vr * ki;
        } else if (vr == 0.0) {
            re -= vi * ki;
            im += vi * kr;
        } else {
            re += vr * kr - vi * ki;
            im += vr * ki + vi * kr;
        }
    }
}

template <class V>
__attribute__((always_inline)) inline void row_block(const AdjointRowsArgs& a, Index r,
                                                     Index b0) {
    const Index B = a.x.B;
    const int K = a.H->controls();
    V hr, hi, xr, xi;
    row_product(*a.H, 0, a.kbar, r, b0, hr, hi);
    load(xr, a.x.re + r * B + b0);
    load(xi, a.x.im + r * B + b0);
    const bool own = a.field.count > 1;
    for (int k = 0; k < K; ++k) {
        V vr, vi, u, d;
        row_product(*a.H, k + 1, a.kbar, r, b0, vr, vi);
        const double* values = a.field.values + k * a.field.stride;
        if (own) {
            load(u, values + b0);
        } else {
            u = V{} + values[0];
        }
        hr += u * vr;
        hi += u * vi;
        double* derivative = a.derivative + k * B + b0;
        load(d, derivative);
        d += vr * xi - vi * xr;
        store(derivative, d);
    }
    store(a.out.re + r * B + b0, V(-hi));
    store(a.out.im + r * B + b0, hr);
}

}  // namespace

TRELVANIC_VECTOR_CLONES
void adjoint_rows(const AdjointRowsArgs& args, Index r0, Index r1) {
    const Index B = args.x.B;
    for (Index r = r0; r < r1; ++r) {
        Index b0 = 0;
        for (; b0 + kLanes <= B; b0 += kLanes) row_block<Lanes>(args, r, b0);
        for (; b0 < B; ++b0) row_block<double>(args, r, b0);
    }
}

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

TRELVANIC_VECTOR_CLONES
void adjoint_middle(Index size, const double* __restrict lambda, const double* __restrict xbar,
                    double* __restrict next, double* __restrict kbar, double a, double c) {
    for (Index i = 0; i < size; ++i) {
        next[i] += xbar[i];
        kbar[i] = a * lambda[i] + c * xbar[i];
    }
}

TRELVANIC_VECTOR_CLONES
void adjoint_finish(Index size, const double* __restrict next, const double* __restrict xbar,
                    double* __restrict lambda) {
    for (Index i = 0; i < size; ++i) lambda[i] = next[i] + xbar[i];
}

}  // namespace trelvanic::ensemble::adjoint
