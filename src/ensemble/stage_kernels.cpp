// The hot loops of the engine. Members are processed in lane groups of W (GCC vector types;
// W = 1 is plain scalar code): each row's stored values are read once per lane group from L1
// while the member lanes stream through. Every sum runs in several independent chains, so
// that consecutive fused multiply-adds do not wait for each other. The widths are chosen per
// instruction set: one build carries AVX-512, AVX2+FMA and baseline versions and picks one at
// run time.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ensemble/kernels.hpp"
#include "propagation/hamiltonian_value.hpp"

namespace excitation_trelvane::ensemble::kernels {
namespace {

template <int W>
struct LaneType {
    typedef double type __attribute__((vector_size(W * sizeof(double))));
};
template <>
struct LaneType<1> {
    using type = double;
};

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

// Finishes the lane group of members from b of row r, whose product is k = (kre, kim). The
// layout's stride is kStride, or a.x.B where kStride is 0.
template <Epilogue E, Index kStride, class V>
__attribute__((always_inline)) inline void finish(const StageArgs& a, Index r, Index b,
                                                  const V& kre, const V& kim) {
    const Index at = r * (kStride ? kStride : a.x.B) + b;
    if constexpr (E == Epilogue::store) {
        store(a.out_re + at, kre);
        store(a.out_im + at, kim);
    } else if constexpr (E == Epilogue::rotate) {
        const double q_re = a.phases.re[r], q_im = a.phases.im[r];
        store(a.out_re + at, V(q_re * kre + q_im * kim));
        store(a.out_im + at, V(q_re * kim - q_im * kre));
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

// One lane group of a row with formed values: (H x)[r] = sum_k v_k x[c_k], then -i (H x). The
// group is U native vectors of W lanes; the array loops unroll, so the sums live in registers.
template <Epilogue E, Index kStride, int W, int U>
__attribute__((always_inline)) inline void shared_group(const StageArgs& a, Index r, Index b) {
    using V = typename LaneType<W>::type;
    const Index B = kStride ? kStride : a.x.B;
    const std::int64_t* row_start = a.H->row_start();
    const std::int32_t* columns = a.H->columns();
    V re_a[U]{}, re_b[U]{}, im_a[U]{}, im_b[U]{};
    for (Index k = row_start[r]; k < row_start[r + 1]; ++k) {
        const double v_re = a.formed[2 * (k - a.formed_base)];
        const double v_im = a.formed[2 * (k - a.formed_base) + 1];
        const Index at = Index{columns[k]} * B + b;
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u) {
            V x_re, x_im;
            load(x_re, a.x.re + at + u * W);
            load(x_im, a.x.im + at + u * W);
            re_a[u] += v_re * x_re;
            re_b[u] += v_im * x_im;
            im_a[u] += v_re * x_im;
            im_b[u] += v_im * x_re;
        }
    }
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
        const V k_re = im_a[u] + im_b[u];
        const V k_im = re_b[u] - re_a[u];
        finish<E, kStride>(a, r, b + u * W, k_re, k_im);
    }
}

// One lane group of a row with a field per member: the three matrices' products are summed
// separately and combined with the members' own field values at the end, so that no formed
// value is ever written to memory.
template <Epilogue E, Index kStride, int W, int U>
__attribute__((always_inline)) inline void own_group(const StageArgs& a, Index r, Index b) {
    using V = typename LaneType<W>::type;
    const Index B = kStride ? kStride : a.x.B;
    const std::int64_t* row_start = a.H->row_start();
    const std::int32_t* columns = a.H->columns();
    const PreparedHamiltonian::Record* records = a.H->records();
    // Real and imaginary part of each matrix's product, each as two chains.
    V h_re_a[U]{}, h_re_b[U]{}, h_im_a[U]{}, h_im_b[U]{};
    V x_re_a[U]{}, x_re_b[U]{}, x_im_a[U]{}, x_im_b[U]{};
    V y_re_a[U]{}, y_re_b[U]{}, y_im_a[U]{}, y_im_b[U]{};
    for (Index k = row_start[r]; k < row_start[r + 1]; ++k) {
        const PreparedHamiltonian::Record& v = records[k];
        const Index at = Index{columns[k]} * B + b;
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u) {
            V p_re, p_im;
            load(p_re, a.x.re + at + u * W);
            load(p_im, a.x.im + at + u * W);
            h_re_a[u] += v.h0_re * p_re;
            h_re_b[u] += v.h0_im * p_im;
            h_im_a[u] += v.h0_re * p_im;
            h_im_b[u] += v.h0_im * p_re;
            x_re_a[u] += v.mux_re * p_re;
            x_re_b[u] += v.mux_im * p_im;
            x_im_a[u] += v.mux_re * p_im;
            x_im_b[u] += v.mux_im * p_re;
            y_re_a[u] += v.muy_re * p_re;
            y_re_b[u] += v.muy_im * p_im;
            y_im_a[u] += v.muy_re * p_im;
            y_im_b[u] += v.muy_im * p_re;
        }
    }
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
        // The same expression as hamiltonian_value, on the matrices' products instead of values.
        V ex, ey;
        load(ex, a.field.ex + b + u * W);
        load(ey, a.field.ey + b + u * W);
        const V hx_re =
            (h_re_a[u] - h_re_b[u]) - ex * (x_re_a[u] - x_re_b[u]) - ey * (y_re_a[u] - y_re_b[u]);
        const V hx_im =
            (h_im_a[u] + h_im_b[u]) - ex * (x_im_a[u] + x_im_b[u]) - ey * (y_im_a[u] + y_im_b[u]);
        const V k_im = -hx_re;
        finish<E, kStride>(a, r, b + u * W, hx_im, k_im);
    }
}

// Members [b, b1) of row r in lane groups of U vectors of W lanes, then of fewer vectors, then
// of narrower ones, down to single members.
template <Epilogue E, bool kOwnField, int W, int U>
__attribute__((always_inline)) inline void row_members(const StageArgs& a, Index r, Index b,
                                                       Index b1) {
    for (; b + W * U <= b1; b += W * U) {
        if constexpr (kOwnField) {
            own_group<E, 0, W, U>(a, r, b);
        } else {
            shared_group<E, 0, W, U>(a, r, b);
        }
    }
    if constexpr (U > 1) {
        row_members<E, kOwnField, W, U / 2>(a, r, b, b1);
    } else if constexpr (W > 1) {
        row_members<E, kOwnField, W / 2, 1>(a, r, b, b1);
    }
}

// A row of a batch of one with formed values: with no members to interleave, the entries go
// alternately to two sets of chains.
template <Epilogue E>
__attribute__((always_inline)) inline void single_member_row(const StageArgs& a, Index r) {
    const std::int64_t* row_start = a.H->row_start();
    const std::int32_t* columns = a.H->columns();
    const double* values = a.formed;
    const Index base = a.formed_base;
    double re_a[2]{}, re_b[2]{}, im_a[2]{}, im_b[2]{};
    Index k = row_start[r];
    const Index end = row_start[r + 1];
    for (; k + 2 <= end; k += 2) {
#pragma GCC unroll 2
        for (int j = 0; j < 2; ++j) {
            const double v_re = values[2 * (k + j - base)];
            const double v_im = values[2 * (k + j - base) + 1];
            const double x_re = a.x.re[columns[k + j]];
            const double x_im = a.x.im[columns[k + j]];
            re_a[j] += v_re * x_re;
            re_b[j] += v_im * x_im;
            im_a[j] += v_re * x_im;
            im_b[j] += v_im * x_re;
        }
    }
    if (k < end) {
        const double v_re = values[2 * (k - base)];
        const double v_im = values[2 * (k - base) + 1];
        const double x_re = a.x.re[columns[k]];
        const double x_im = a.x.im[columns[k]];
        re_a[0] += v_re * x_re;
        re_b[0] += v_im * x_im;
        im_a[0] += v_re * x_im;
        im_b[0] += v_im * x_re;
    }
    const double k_re = (im_a[0] + im_a[1]) + (im_b[0] + im_b[1]);
    const double k_im = (re_b[0] + re_b[1]) - (re_a[0] + re_a[1]);
    finish<E, 1>(a, r, 0, k_re, k_im);
}

template <Epilogue E, bool kOwnField, int W, int U>
__attribute__((always_inline)) inline void rows_of(const StageArgs& a, Index r0, Index r1) {
    if (a.x.B == 1) {
        // A batch of one: a layout of stride 1 known at compile time, no member loop.
        for (Index r = r0; r < r1; ++r) {
            if constexpr (kOwnField) {
                own_group<E, 1, 1, 1>(a, r, 0);
            } else {
                single_member_row<E>(a, r);
            }
        }
        return;
    }
    for (Index r = r0; r < r1; ++r) row_members<E, kOwnField, W, U>(a, r, a.b0, a.b1);
}

// Rows [r0, r1) of a batch of one whose products are given: the epilogue alone.
template <Epilogue E>
void given_rows(const StageArgs& a, const double* k_re, const double* k_im, Index r0, Index r1) {
    for (Index r = r0; r < r1; ++r) finish<E, 1>(a, r, 0, k_re[r - r0], k_im[r - r0]);
}

template <bool kOwnField, int W, int U>
__attribute__((always_inline)) inline void rows(Epilogue epilogue, const StageArgs& a, Index r0,
                                                Index r1) {
    switch (epilogue) {
        case Epilogue::store:
            return rows_of<Epilogue::store, kOwnField, W, U>(a, r0, r1);
        case Epilogue::first:
            return rows_of<Epilogue::first, kOwnField, W, U>(a, r0, r1);
        case Epilogue::middle:
            return rows_of<Epilogue::middle, kOwnField, W, U>(a, r0, r1);
        case Epilogue::last:
            return rows_of<Epilogue::last, kOwnField, W, U>(a, r0, r1);
        case Epilogue::rotate:
            return rows_of<Epilogue::rotate, kOwnField, W, U>(a, r0, r1);
    }
}

// The widest lane groups whose chains still fit in the vector registers: 16 or 8 members with
// AVX-512 (32 registers of 8 doubles), 8 or 4 with AVX2 (16 registers of 4).
using RowsKernel = void (*)(Epilogue, const StageArgs&, Index, Index);

__attribute__((target("arch=x86-64-v4"))) void shared_rows_avx512(Epilogue e, const StageArgs& a,
                                                                  Index r0, Index r1) {
    rows<false, 8, 2>(e, a, r0, r1);
}
__attribute__((target("arch=x86-64-v4"))) void own_rows_avx512(Epilogue e, const StageArgs& a,
                                                               Index r0, Index r1) {
    rows<true, 8, 1>(e, a, r0, r1);
}
__attribute__((target("arch=x86-64-v3"))) void shared_rows_avx2(Epilogue e, const StageArgs& a,
                                                                Index r0, Index r1) {
    rows<false, 4, 2>(e, a, r0, r1);
}
__attribute__((target("arch=x86-64-v3"))) void own_rows_avx2(Epilogue e, const StageArgs& a,
                                                             Index r0, Index r1) {
    rows<true, 4, 1>(e, a, r0, r1);
}
void shared_rows_baseline(Epilogue e, const StageArgs& a, Index r0, Index r1) {
    rows<false, 2, 2>(e, a, r0, r1);
}
void own_rows_baseline(Epilogue e, const StageArgs& a, Index r0, Index r1) {
    rows<true, 2, 1>(e, a, r0, r1);
}

RowsKernel pick(RowsKernel avx512, RowsKernel avx2, RowsKernel baseline) {
    static const Isa isa = detected_isa();
    return isa == Isa::avx512 ? avx512 : isa == Isa::avx2 ? avx2 : baseline;
}

}  // namespace

Isa detected_isa() {
    __builtin_cpu_init();
    Isa isa = Isa::baseline;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw")) {
        isa = Isa::avx512;
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        isa = Isa::avx2;
    }
    // TRELVANIC_ENGINE_ISA=avx2 or baseline narrows the choice (never widens it), so that
    // every version can be tested and timed on one machine.
    const char* wanted = std::getenv("TRELVANIC_ENGINE_ISA");
    if (wanted != nullptr) {
        if (std::strcmp(wanted, "baseline") == 0) return Isa::baseline;
        if (std::strcmp(wanted, "avx2") == 0 && isa == Isa::avx512) return Isa::avx2;
    }
    return isa;
}

TRELVANIC_VECTOR_CLONES
void form_values(const PreparedHamiltonian& H, double ex, double ey, double* formed, Index k0,
                 Index k1) {
    const PreparedHamiltonian::Record* records = H.records();
    for (Index k = k0; k < k1; ++k) {
        const PreparedHamiltonian::Record& v = records[k];
        formed[2 * (k - k0)] = hamiltonian_value(v.h0_re, v.mux_re, v.muy_re, ex, ey);
        formed[2 * (k - k0) + 1] = hamiltonian_value(v.h0_im, v.mux_im, v.muy_im, ex, ey);
    }
}

void shared_field_rows(Epilogue epilogue, const StageArgs& args, Index r0, Index r1) {
    static const RowsKernel kernel =
        pick(shared_rows_avx512, shared_rows_avx2, shared_rows_baseline);
    kernel(epilogue, args, r0, r1);
}

void single_member_epilogue(Epilogue epilogue, const StageArgs& args, const double* k_re,
                            const double* k_im, Index r0, Index r1) {
    switch (epilogue) {
        case Epilogue::store:
            return given_rows<Epilogue::store>(args, k_re, k_im, r0, r1);
        case Epilogue::first:
            return given_rows<Epilogue::first>(args, k_re, k_im, r0, r1);
        case Epilogue::middle:
            return given_rows<Epilogue::middle>(args, k_re, k_im, r0, r1);
        case Epilogue::last:
            return given_rows<Epilogue::last>(args, k_re, k_im, r0, r1);
        case Epilogue::rotate:
            return given_rows<Epilogue::rotate>(args, k_re, k_im, r0, r1);
    }
}

void own_field_rows(Epilogue epilogue, const StageArgs& args, Index r0, Index r1) {
    static const RowsKernel kernel = pick(own_rows_avx512, own_rows_avx2, own_rows_baseline);
    kernel(epilogue, args, r0, r1);
}

RowChunks row_chunks(Index N, Index B, Index nnz) {
    // About 8k member-entry products per chunk: enough to amortise scheduling, small enough
    // that two threads balance on the smallest problems.
    const Index per_row = std::max<Index>(1, B * std::max<Index>(1, nnz / std::max<Index>(N, 1)));
    Index rows = std::clamp<Index>(8192 / per_row, 1, std::max<Index>(N, 1));
    // A batch of one is multiplied on whole row slices.
    if (B == 1) {
        constexpr Index kSlice = SlicedMatrices::kSliceRows;
        rows = (rows + kSlice - 1) / kSlice * kSlice;
    }
    return {rows, N == 0 ? 0 : (N + rows - 1) / rows};
}

Index largest_chunk_nnz(const std::int64_t* row_start, Index N, const RowChunks& chunks) {
    Index largest = 0;
    for (Index chunk = 0; chunk < chunks.count; ++chunk) {
        const Index r0 = chunk * chunks.rows_per_chunk;
        const Index r1 = std::min(N, r0 + chunks.rows_per_chunk);
        largest = std::max<Index>(largest, row_start[r1] - row_start[r0]);
    }
    return largest;
}

}  // namespace excitation_trelvane::ensemble::kernels
