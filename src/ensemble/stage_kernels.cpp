// The hot loops of the engine. Members are processed in lanes of eight (one 512-bit vector, or
// two 256-bit ones) with GCC vector types, the remainder one by one; each row's stored values
// are read once per lane group from L1 while the member lanes stream through. The two entry
// points are compiled for AVX-512, AVX2+FMA and baseline x86-64, chosen at load time.
#include "ensemble/kernels.hpp"

#include <algorithm>
#include <cstring>

#include "propagation/hamiltonian_value.hpp"

namespace excitation_trelvane::ensemble::kernels {
namespace {

constexpr Index kLanes = 8;
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));

// Vector values travel by reference between these inlined helpers: passing 512-bit vectors by
// value to a function compiled for the baseline would fix an ABI for them.
template <class V>
__attribute__((always_inline)) inline void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
__attribute__((always_inline)) inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
template <class V>
__attribute__((always_inline)) inline void add_to(double* p, const V& v) {
    V sum;
    load(sum, p);
    sum += v;
    store(p, sum);
}

// Finishes the lane group of members from b of row r, whose product is k = (kre, kim).
template <Epilogue E, class V>
__attribute__((always_inline)) inline void finish(const StageArgs& a, Index r, Index b,
                                                  const V& kre, const V& kim) {
    const Index at = r * a.x.B + b;
    if constexpr (E == Epilogue::store) {
        store(a.out_re + at, kre);
        store(a.out_im + at, kim);
    } else if constexpr (E == Epilogue::last) {
        V acc_re, acc_im, p_re, p_im;
        load(acc_re, a.acc_re + at);
        load(acc_im, a.acc_im + at);
        load(p_re, a.psi_re + at);
        load(p_im, a.psi_im + at);
        p_re += a.c * (acc_re + kre);
        p_im += a.c * (acc_im + kim);
        store(a.psi_re + at, p_re);
        store(a.psi_im + at, p_im);
        add_to(a.norm_partial + b, V(p_re * p_re + p_im * p_im));
    } else {
        if constexpr (E == Epilogue::first) {
            store(a.acc_re + at, kre);
            store(a.acc_im + at, kim);
        } else {
            add_to(a.acc_re + at, V(2.0 * kre));
            add_to(a.acc_im + at, V(2.0 * kim));
        }
        V p_re, p_im;
        load(p_re, a.psi_re + at);
        load(p_im, a.psi_im + at);
        store(a.out_re + at, V(p_re + a.c * kre));
        store(a.out_im + at, V(p_im + a.c * kim));
    }
}

// One lane group of a row with formed values: (H x)[r] = sum_k v_k x[c_k], then -i (H x).
template <Epilogue E, class V>
__attribute__((always_inline)) inline void shared_group(const StageArgs& a, Index r, Index b) {
    const Index B = a.x.B;
    const std::int64_t* row_start = a.H->row_start();
    const std::int32_t* columns = a.H->columns();
    V sum_re{}, sum_im{};
    for (Index k = row_start[r]; k < row_start[r + 1]; ++k) {
        const double v_re = a.formed[2 * k];
        const double v_im = a.formed[2 * k + 1];
        const Index at = Index{columns[k]} * B + b;
        V x_re, x_im;
        load(x_re, a.x.re + at);
        load(x_im, a.x.im + at);
        sum_re += v_re * x_re;
        sum_re -= v_im * x_im;
        sum_im += v_re * x_im;
        sum_im += v_im * x_re;
    }
    const V minus_sum_re = -sum_re;
    finish<E>(a, r, b, sum_im, minus_sum_re);
}

// One lane group of a row with a field per member: the three matrices' products are summed
// separately and combined with the members' own field values at the end, so that no formed
// value is ever written to memory.
template <Epilogue E, class V>
__attribute__((always_inline)) inline void own_group(const StageArgs& a, Index r, Index b) {
    const Index B = a.x.B;
    const std::int64_t* row_start = a.H->row_start();
    const std::int32_t* columns = a.H->columns();
    const PreparedHamiltonian::Record* records = a.H->records();
    V h_re{}, h_im{}, x_re_sum{}, x_im_sum{}, y_re_sum{}, y_im_sum{};
    for (Index k = row_start[r]; k < row_start[r + 1]; ++k) {
        const PreparedHamiltonian::Record& v = records[k];
        const Index at = Index{columns[k]} * B + b;
        V x_re, x_im;
        load(x_re, a.x.re + at);
        load(x_im, a.x.im + at);
        h_re += v.h0_re * x_re;
        h_re -= v.h0_im * x_im;
        h_im += v.h0_re * x_im;
        h_im += v.h0_im * x_re;
        x_re_sum += v.mux_re * x_re;
        x_re_sum -= v.mux_im * x_im;
        x_im_sum += v.mux_re * x_im;
        x_im_sum += v.mux_im * x_re;
        y_re_sum += v.muy_re * x_re;
        y_re_sum -= v.muy_im * x_im;
        y_im_sum += v.muy_re * x_im;
        y_im_sum += v.muy_im * x_re;
    }
    // The same expression as hamiltonian_value, on sums instead of values.
    V ex, ey;
    load(ex, a.field.ex + b);
    load(ey, a.field.ey + b);
    const V minus_i_hx_re = h_im - ex * x_im_sum - ey * y_im_sum;
    const V minus_i_hx_im = -(h_re - ex * x_re_sum - ey * y_re_sum);
    finish<E>(a, r, b, minus_i_hx_re, minus_i_hx_im);
}

template <Epilogue E, bool kOwnField>
__attribute__((always_inline)) inline void rows(const StageArgs& a, Index r0, Index r1) {
    const Index B = a.x.B;
    const Index full = B - B % kLanes;
    for (Index r = r0; r < r1; ++r) {
        for (Index b = 0; b < full; b += kLanes) {
            if constexpr (kOwnField) {
                own_group<E, Lanes>(a, r, b);
            } else {
                shared_group<E, Lanes>(a, r, b);
            }
        }
        for (Index b = full; b < B; ++b) {
            if constexpr (kOwnField) {
                own_group<E, double>(a, r, b);
            } else {
                shared_group<E, double>(a, r, b);
            }
        }
    }
}

template <bool kOwnField>
__attribute__((always_inline)) inline void dispatch(Epilogue epilogue, const StageArgs& a,
                                                    Index r0, Index r1) {
    switch (epilogue) {
        case Epilogue::store:
            return rows<Epilogue::store, kOwnField>(a, r0, r1);
        case Epilogue::first:
            return rows<Epilogue::first, kOwnField>(a, r0, r1);
        case Epilogue::middle:
            return rows<Epilogue::middle, kOwnField>(a, r0, r1);
        case Epilogue::last:
            return rows<Epilogue::last, kOwnField>(a, r0, r1);
    }
}

}  // namespace

#define TRELVANIC_VECTOR_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

TRELVANIC_VECTOR_CLONES
void form_values(const PreparedHamiltonian& H, double ex, double ey, double* formed, Index k0,
                 Index k1) {
    const PreparedHamiltonian::Record* records = H.records();
    for (Index k = k0; k < k1; ++k) {
        const PreparedHamiltonian::Record& v = records[k];
        formed[2 * k] = hamiltonian_value(v.h0_re, v.mux_re, v.muy_re, ex, ey);
        formed[2 * k + 1] = hamiltonian_value(v.h0_im, v.mux_im, v.muy_im, ex, ey);
    }
}

TRELVANIC_VECTOR_CLONES
void shared_field_rows(Epilogue epilogue, const StageArgs& args, Index r0, Index r1) {
    dispatch<false>(epilogue, args, r0, r1);
}

TRELVANIC_VECTOR_CLONES
void own_field_rows(Epilogue epilogue, const StageArgs& args, Index r0, Index r1) {
    dispatch<true>(epilogue, args, r0, r1);
}

RowChunks row_chunks(Index N, Index B, Index nnz) {
    // About 32k member-entry products per chunk: enough to amortise scheduling, small enough
    // that two threads balance on the smallest problems.
    const Index per_row = std::max<Index>(1, B * std::max<Index>(1, nnz / std::max<Index>(N, 1)));
    const Index rows = std::clamp<Index>(32768 / per_row, 1, std::max<Index>(N, 1));
    return {rows, N == 0 ? 0 : (N + rows - 1) / rows};
}

}  // namespace excitation_trelvane::ensemble::kernels
