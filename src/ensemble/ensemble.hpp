// The batched engine behind the trelvanic package: a Hamiltonian prepared once on one merged
// pattern, and drivers that carry a whole batch of members through the time loop together,
// reading the matrix values once per stage for all members. No pybind11 here.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

namespace excitation_trelvane::ensemble {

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
};

// Field values at one instant: one (ex, ey) pair for all members (count 1) or one per member
// (count B).
struct FieldAt {
    const double* ex;
    const double* ey;
    Index count;
};

// Called on the driver's calling thread, outside any parallel region, about every 0.1 s of work,
// with the progress in grid steps. Returning false stops the run (the caller then raises).
using Monitor = std::function<bool(double steps_done)>;

}  // namespace excitation_trelvane::ensemble
