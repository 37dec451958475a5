// The hot loops of the engine. Members are processed in lane groups of W (GCC vector types;
// W = 1 is plain scalar code): each row's stored values are read once per lane group from L1
// while the member lanes stream through. Every sum runs in several independent chains, so
// that consecutive fused multiply-adds do not wait for each other. The widths are chosen per
// instruction set: one build carries AVX-512, AVX2+FMA and baseline versions and picks one at
// run time.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/thread_policy.hpp"
#include "core/tuning.hpp"
#include "kernels/lanes.hpp"
#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble::kernels {
namespace {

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

// One lane group of a row with a field per member: each member's value of H(t) at a stored
// position is formed in registers, from the record and the members' control values, and
// multiplied as a formed value would be: 2 K + 4 multiply-adds per entry, where summing the
// products of H0 and of each coupling apart would take 4 (1 + K). With K known at compile time
// (kFixed > 0) the control values stay in registers for the row; any K (kFixed = 0) reads them
// from L1 at every entry.
// The parts of H0 and of two couplings that a molecule's dipole Hamiltonian holds in a real
// basis with circular components: H0 real, the first coupling real, the second imaginary (bit
// 2 m of a mask for the real part of matrix m, bit 2 m + 1 for its imaginary part).
constexpr unsigned kDipoleParts = (1u << 0) | (1u << 2) | (1u << 5);

template <Epilogue E, Index kStride, int W, int U, int kFixed, unsigned kParts = 0>
__attribute__((always_inline)) inline void formed_group(const StageArgs& a, Index r, Index b) {
    static_assert(kParts == 0 || (kParts == kDipoleParts && kFixed == 2),
                  "a mask of parts is known for the dipole form only");
    using V = typename LaneType<W>::type;
    const int K = kFixed > 0 ? kFixed : a.H->controls();
    const Index record = kFixed > 0 ? 2 * (kFixed + 1) : a.H->record_size();
    const Index B = kStride ? kStride : a.x.B;
    const std::int64_t* row_start = a.H->row_start();
    const std::int32_t* columns = a.H->columns();
    const double* records = a.H->records();
    V control[kFixed > 0 ? kFixed : 1][U];
    if constexpr (kFixed > 0) {
        for (int c = 0; c < kFixed; ++c) {
            for (int u = 0; u < U; ++u) {
                load(control[c][u], a.field.values + c * a.field.stride + b + u * W);
            }
        }
    }
    V re_a[U]{}, re_b[U]{}, im_a[U]{}, im_b[U]{};
    for (Index k = row_start[r]; k < row_start[r + 1]; ++k) {
        const double* v = records + k * record;
        const Index at = Index{columns[k]} * B + b;
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u) {
            V v_re, v_im;
            if constexpr (kParts == kDipoleParts) {
                // The general form below without the parts that are zero everywhere: the same
                // bits with four operations fewer.
                v_re = control[0][u] * v[2] + v[0];
                v_im = control[1][u] * v[5];
            } else {
                // H0's value enters with the first term's product (no sum with a zero vector);
                // the terms go to two chains, which halves the latency before the product.
                V u_c;
                if constexpr (kFixed > 0) {
                    u_c = control[0][u];
                } else {
                    load(u_c, a.field.values + b + u * W);
                }
                v_re = u_c * v[2] + v[0];
                v_im = u_c * v[3] + v[1];
                V w_re{}, w_im{};
#pragma GCC unroll 4
                for (int c = 1; c < K; ++c) {
                    if constexpr (kFixed > 0) {
                        u_c = control[c][u];
                    } else {
                        load(u_c, a.field.values + c * a.field.stride + b + u * W);
                    }
                    if (c % 2 == 0) {
                        v_re += u_c * v[2 + 2 * c];
                        v_im += u_c * v[3 + 2 * c];
                    } else {
                        w_re += u_c * v[2 + 2 * c];
                        w_im += u_c * v[3 + 2 * c];
                    }
                }
                v_re += w_re;
                v_im += w_im;
            }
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

// Members [b, b1) of row r in lane groups of U vectors of W lanes, then of fewer vectors, then
// of narrower ones, down to single members.
// kOwnField: the controls' count K (0: any), or -1 for formed values of a shared field.
template <Epilogue E, int kOwnField, int W, int U, unsigned kParts>
__attribute__((always_inline)) inline void row_members(const StageArgs& a, Index r, Index b,
                                                       Index b1) {
    for (; b + W * U <= b1; b += W * U) {
        if constexpr (kOwnField >= 0) {
            formed_group<E, 0, W, U, kOwnField, kParts>(a, r, b);
        } else {
            shared_group<E, 0, W, U>(a, r, b);
        }
    }
    if constexpr (U > 1) {
        row_members<E, kOwnField, W, U / 2, kParts>(a, r, b, b1);
    } else if constexpr (W > 1) {
        row_members<E, kOwnField, W / 2, 1, kParts>(a, r, b, b1);
    }
}

template <Epilogue E, int kOwnField, int W, int U, unsigned kParts>
__attribute__((always_inline)) inline void rows_of(const StageArgs& a, Index r0, Index r1) {
    if constexpr (kOwnField >= 0) {
        if (a.x.B == 1) {
            // A batch of one: a layout of stride 1 known at compile time, no member loop.
            for (Index r = r0; r < r1; ++r) formed_group<E, 1, 1, 1, kOwnField, kParts>(a, r, 0);
            return;
        }
    }
    for (Index r = r0; r < r1; ++r) row_members<E, kOwnField, W, U, kParts>(a, r, a.b0, a.b1);
}

// Rows [r0, r1) of a batch of one whose products are given: the epilogue alone, as loops over
// contiguous rows that vectorise (the arrays never overlap). The squared norm is summed in
// four fixed partial sums, so that its order is that of the rows whatever the vector width.
template <Epilogue E>
__attribute__((always_inline)) inline void given_rows(const StageArgs& a,
                                                      const double* __restrict k_re,
                                                      const double* __restrict k_im, Index r0,
                                                      Index r1) {
    const Index n = r1 - r0;
    const double c = a.c;
    if constexpr (E == Epilogue::store) {
        double* __restrict out_re = a.out_re + r0;
        double* __restrict out_im = a.out_im + r0;
        for (Index i = 0; i < n; ++i) {
            out_re[i] = k_re[i];
            out_im[i] = k_im[i];
        }
    } else if constexpr (E == Epilogue::rotate) {
        const double* __restrict q_re = a.phases.re + r0;
        const double* __restrict q_im = a.phases.im + r0;
        double* __restrict out_re = a.out_re + r0;
        double* __restrict out_im = a.out_im + r0;
        for (Index i = 0; i < n; ++i) {
            out_re[i] = q_re[i] * k_re[i] + q_im[i] * k_im[i];
            out_im[i] = q_re[i] * k_im[i] - q_im[i] * k_re[i];
        }
    } else if constexpr (E == Epilogue::last) {
        // The new state goes to psi (the stage's output is psi itself).
        double* __restrict psi_re = a.psi_re + r0;
        double* __restrict psi_im = a.psi_im + r0;
        const double* __restrict acc_re = a.acc_re + r0;
        const double* __restrict acc_im = a.acc_im + r0;
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        Index i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int j = 0; j < 4; ++j) {
                const double p_re = psi_re[i + j] + c * (acc_re[i + j] + k_re[i + j]);
                const double p_im = psi_im[i + j] + c * (acc_im[i + j] + k_im[i + j]);
                psi_re[i + j] = p_re;
                psi_im[i + j] = p_im;
                sums[j] += p_re * p_re + p_im * p_im;
            }
        }
        for (; i < n; ++i) {
            const double p_re = psi_re[i] + c * (acc_re[i] + k_re[i]);
            const double p_im = psi_im[i] + c * (acc_im[i] + k_im[i]);
            psi_re[i] = p_re;
            psi_im[i] = p_im;
            sums[0] += p_re * p_re + p_im * p_im;
        }
        a.norm_partial[0] += (sums[0] + sums[1]) + (sums[2] + sums[3]);
    } else {
        const double* __restrict psi_re = a.psi_re + r0;
        const double* __restrict psi_im = a.psi_im + r0;
        double* __restrict acc_re = a.acc_re + r0;
        double* __restrict acc_im = a.acc_im + r0;
        double* __restrict out_re = a.out_re + r0;
        double* __restrict out_im = a.out_im + r0;
        for (Index i = 0; i < n; ++i) {
            if constexpr (E == Epilogue::first) {
                acc_re[i] = k_re[i];
                acc_im[i] = k_im[i];
            } else {
                acc_re[i] += 2.0 * k_re[i];
                acc_im[i] += 2.0 * k_im[i];
            }
            out_re[i] = psi_re[i] + c * k_re[i];
            out_im[i] = psi_im[i] + c * k_im[i];
        }
    }
}

template <int kOwnField, int W, int U, unsigned kParts = 0>
__attribute__((always_inline)) inline void rows(Epilogue epilogue, const StageArgs& a, Index r0,
                                                Index r1) {
    switch (epilogue) {
        case Epilogue::store:
            return rows_of<Epilogue::store, kOwnField, W, U, kParts>(a, r0, r1);
        case Epilogue::first:
            return rows_of<Epilogue::first, kOwnField, W, U, kParts>(a, r0, r1);
        case Epilogue::middle:
            return rows_of<Epilogue::middle, kOwnField, W, U, kParts>(a, r0, r1);
        case Epilogue::last:
            return rows_of<Epilogue::last, kOwnField, W, U, kParts>(a, r0, r1);
        case Epilogue::rotate:
            return rows_of<Epilogue::rotate, kOwnField, W, U, kParts>(a, r0, r1);
    }
}

// The widest lane groups whose chains still fit in the vector registers: 16 members with
// AVX-512 (32 registers of 8 doubles), 8 with AVX2 (16 registers of 4), or 4 there for a field
// per member, whose control values take registers too. A field per member has a version for
// each K of 1 .. kFixedControls and one for any K.
using RowsKernel = void (*)(Epilogue, const StageArgs&, Index, Index);
constexpr int kFixedControls = 4;

// Most versions work on a copy of their arguments whose address never escapes: the kernels'
// stores cannot change it, so its fields stay in registers instead of being loaded again after
// every store (10-18 % of the time at N = 128). The AVX-512 version for a field per member
// ran slower on a copy (0.43 against 0.39 us per member-step at N = 128) and reads the
// caller's.
__attribute__((target("arch=x86-64-v4"))) void shared_rows_avx512(Epilogue e, const StageArgs& a,
                                                                  Index r0, Index r1) {
    const StageArgs local = a;
    rows<-1, 8, 2>(e, local, r0, r1);
}
template <int K, unsigned kParts = 0>
__attribute__((target("arch=x86-64-v4"))) void own_rows_avx512(Epilogue e, const StageArgs& a,
                                                               Index r0, Index r1) {
    rows<K, 8, 2, kParts>(e, a, r0, r1);
}
__attribute__((target("arch=x86-64-v3"))) void shared_rows_avx2(Epilogue e, const StageArgs& a,
                                                                Index r0, Index r1) {
    const StageArgs local = a;
    rows<-1, 4, 2>(e, local, r0, r1);
}
template <int K, unsigned kParts = 0>
__attribute__((target("arch=x86-64-v3"))) void own_rows_avx2(Epilogue e, const StageArgs& a,
                                                             Index r0, Index r1) {
    const StageArgs local = a;
    rows<K, 4, 1, kParts>(e, local, r0, r1);
}
void shared_rows_baseline(Epilogue e, const StageArgs& a, Index r0, Index r1) {
    const StageArgs local = a;
    rows<-1, 2, 2>(e, local, r0, r1);
}
template <int K, unsigned kParts = 0>
void own_rows_baseline(Epilogue e, const StageArgs& a, Index r0, Index r1) {
    const StageArgs local = a;
    rows<K, 2, 1, kParts>(e, local, r0, r1);
}

RowsKernel pick(RowsKernel avx512, RowsKernel avx2, RowsKernel baseline) {
    static const Isa isa = detected_isa();
    return isa == Isa::avx512 ? avx512 : isa == Isa::avx2 ? avx2 : baseline;
}

// The own-field kernels by K (index 0: any K).
template <int... K>
std::array<RowsKernel, sizeof...(K)> own_kernels(std::integer_sequence<int, K...>) {
    return {pick(own_rows_avx512<K>, own_rows_avx2<K>, own_rows_baseline<K>)...};
}

// The shared field's values at stored positions [k0, k1): H0 + sum_c u_c V_c, each value
// summed in the order of the couplings, one multiply-add per term, as the row-slice kernel of a
// batch of one forms them; K = 0 stands for any K.
template <int K>
__attribute__((always_inline)) inline void form_range(const PreparedHamiltonian& H,
                                                      const FieldAt& field, double* formed,
                                                      Index k0, Index k1) {
    static_assert(K > 0, "any K: form_any_range");
    const Index record = 2 * (Index{1} + K);
    const double* records = H.records();
    double u[K];
    for (int c = 0; c < K; ++c) u[c] = field.at(c, 0);
    for (Index k = k0; k < k1; ++k) {
        const double* v = records + k * record;
        double re = v[0], im = v[1];
        for (int c = 0; c < K; ++c) {
            re += u[c] * v[2 + 2 * c];
            im += u[c] * v[3 + 2 * c];
        }
        formed[2 * (k - k0)] = re;
        formed[2 * (k - k0) + 1] = im;
    }
}

// The same for any K. A loop over a count known only at run time, summing into one value,
// is vectorised as an in-order reduction whose products are rounded before they are added:
// other bits than the multiply-adds of the row-slice kernel. Here the terms go one after the
// other into a block of positions instead, each position's sum a chain of its own.
__attribute__((always_inline)) inline void form_any_range(const PreparedHamiltonian& H,
                                                          const FieldAt& field, double* formed,
                                                          Index k0, Index k1) {
    constexpr Index kBlock = 8;
    const int K = H.controls();
    const Index record = H.record_size();
    const double* records = H.records();
    for (Index b0 = k0; b0 < k1; b0 += kBlock) {
        const Index n = std::min(kBlock, k1 - b0);
        double re[kBlock], im[kBlock];
        for (Index j = 0; j < n; ++j) {
            re[j] = records[(b0 + j) * record];
            im[j] = records[(b0 + j) * record + 1];
        }
        for (int c = 0; c < K; ++c) {
            const double control = field.at(c, 0);
            for (Index j = 0; j < n; ++j) {
                const double* v = records + (b0 + j) * record;
                re[j] += control * v[2 + 2 * c];
                im[j] += control * v[3 + 2 * c];
            }
        }
        for (Index j = 0; j < n; ++j) {
            formed[2 * (b0 + j - k0)] = re[j];
            formed[2 * (b0 + j - k0) + 1] = im[j];
        }
    }
}

// Whether H holds two couplings and no parts beyond the dipole form's.
bool dipole_form(const PreparedHamiltonian& H) {
    return H.controls() == 2 && (H.sliced().part_mask() & ~kDipoleParts) == 0;
}

// The same for the dipole form's parts alone (kDipoleParts): the same bits.
__attribute__((always_inline)) inline void form_dipole_range(const PreparedHamiltonian& H,
                                                             const FieldAt& field,
                                                             double* formed, Index k0, Index k1) {
    const double* records = H.records();
    const double u0 = field.at(0, 0), u1 = field.at(1, 0);
    for (Index k = k0; k < k1; ++k) {
        const double* v = records + 6 * k;
        formed[2 * (k - k0)] = v[0] + u0 * v[2];
        formed[2 * (k - k0) + 1] = u1 * v[5];
    }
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
void form_values(const PreparedHamiltonian& H, const FieldAt& field, double* formed, Index k0,
                 Index k1) {
    switch (H.controls()) {
        case 1:
            return form_range<1>(H, field, formed, k0, k1);
        case 2:
            if (dipole_form(H)) return form_dipole_range(H, field, formed, k0, k1);
            return form_range<2>(H, field, formed, k0, k1);
        case 3:
            return form_range<3>(H, field, formed, k0, k1);
        case 4:
            return form_range<4>(H, field, formed, k0, k1);
        default:
            return form_any_range(H, field, formed, k0, k1);
    }
}

void shared_field_rows(Epilogue epilogue, const StageArgs& args, Index r0, Index r1) {
    static const RowsKernel kernel =
        pick(shared_rows_avx512, shared_rows_avx2, shared_rows_baseline);
    kernel(epilogue, args, r0, r1);
}

TRELVANIC_VECTOR_CLONES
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
    static const auto kernels =
        own_kernels(std::make_integer_sequence<int, kFixedControls + 1>{});
    static const RowsKernel dipole =
        pick(own_rows_avx512<2, kDipoleParts>, own_rows_avx2<2, kDipoleParts>,
             own_rows_baseline<2, kDipoleParts>);
    if (dipole_form(*args.H)) return dipole(epilogue, args, r0, r1);
    const int K = args.H->controls();
    kernels[K <= kFixedControls ? K : 0](epilogue, args, r0, r1);
}

RowChunks row_chunks(Index N, Index B, Index nnz) {
    // About tuning::kChunkProducts member-entry products per chunk.
    const Index per_row = std::max<Index>(1, B * std::max<Index>(1, nnz / std::max<Index>(N, 1)));
    Index rows = std::clamp<Index>(tuning::kChunkProducts / per_row, 1, std::max<Index>(N, 1));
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

}  // namespace trelvanic::ensemble::kernels

namespace trelvanic::ensemble {

Index lane_members() {
    static const kernels::Isa isa = kernels::detected_isa();
    return isa == kernels::Isa::avx512 ? 16 : isa == kernels::Isa::avx2 ? 8 : 4;
}

}  // namespace trelvanic::ensemble
