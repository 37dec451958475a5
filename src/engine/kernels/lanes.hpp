// The vector abstraction every kernel is written in: W lanes of doubles as a GCC vector type
// (W = 1 is plain scalar code), moved in and out of memory by the helpers below. A kernel is a
// template on W, inlined into one function per instruction set (AVX-512 with 8 lanes, AVX2
// with 4, baseline) that the caller picks at run time. Internal to the kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/types.hpp"

namespace trelvanic::ensemble::kernels {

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

// The first `lanes` values from p (the rest zero), and the first `lanes` lanes of v to p: the
// ends of arrays that do not fill a vector.
template <class V>
__attribute__((always_inline)) inline void load_first(V& v, const double* p, Index lanes) {
    double values[sizeof(V) / sizeof(double)] = {};
    std::memcpy(values, p, static_cast<std::size_t>(lanes) * sizeof(double));
    load(v, values);
}
template <class V>
__attribute__((always_inline)) inline void store_first(double* p, const V& v, Index lanes) {
    double values[sizeof(V) / sizeof(double)];
    store(values, v);
    std::memcpy(p, values, static_cast<std::size_t>(lanes) * sizeof(double));
}

// x[at[0]], ..., x[at[W - 1]]: scalar loads, faster than the gather instruction on the cores
// measured, which split it into one load per lane anyway.
template <class V>
__attribute__((always_inline)) inline void gather(V& v, const double* x, const std::int32_t* at) {
    constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
    double values[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) values[lane] = x[at[lane]];
    load(v, values);
}

}  // namespace trelvanic::ensemble::kernels
