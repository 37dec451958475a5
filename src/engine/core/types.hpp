// The engine's basic types: indices and amplitudes, batches of states in the member-fastest
// layout, the row phases and control values the kernels read, and the fixed row chunks that
// keep sums in one order.
#pragma once

#include <complex>
#include <cstdint>

namespace trelvanic::ensemble {

using Index = std::int64_t;
using Complex = std::complex<double>;

// A batch of B states of dimension N, member-fastest: amplitude n of member b at [n * B + b],
// real and imaginary parts in separate planes so that the member axis vectorises.
struct BatchRef {
    Index N;
    Index B;
    double* re;
    double* im;
};
struct ConstBatchRef {
    Index N;
    Index B;
    const double* re;
    const double* im;

    ConstBatchRef() = default;
    ConstBatchRef(Index n, Index b, const double* r, const double* i) : N(n), B(b), re(r), im(i) {}
    ConstBatchRef(const BatchRef& x) : N(x.N), B(x.B), re(x.re), im(x.im) {}  // NOLINT
};

// A unit complex factor q[n] = re[n] + i im[n] per row, the same for every member.
struct RowPhases {
    const double* re;
    const double* im;
};

// The controls' values at one instant: one set for all members (count 1) or one per member
// (count B); control k of member b (b = 0 when count is 1) at values[k * stride + b].
struct FieldAt {
    const double* values;
    Index stride;
    Index count;

    double at(int control, Index member) const { return values[control * stride + member]; }
};

// Rows are handed to threads in fixed chunks whose size depends on the problem only, and every
// sum over rows is formed chunk by chunk in chunk order: results are bitwise the same for every
// thread count.
struct RowChunks {
    Index rows_per_chunk;
    Index count;
};

}  // namespace trelvanic::ensemble
