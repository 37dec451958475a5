// The arithmetic of the adaptive driver apart from the products with H: field values from the
// spline, stage arguments, and the end-of-step pass that forms the new state, its error norm and
// its norm. Internal to the engine.
//
// A stage vector holds one batch as two consecutive planes of N * B doubles (real, then
// imaginary), member-fastest, so that a linear combination of stages is one flat loop.
// Reductions over amplitudes go row chunk by row chunk, the chunks fixed by N alone and summed
// in chunk order: results are bitwise the same for every thread count and every grouping of
// the members.
#pragma once

#include <vector>

#include "ensemble/adaptive.hpp"

namespace excitation_trelvane::ensemble::adaptive {

// ex[f], ey[f] = the field of every field member f at time t.
void evaluate_spline(const SplineField& field, double t, double* ex, double* ey);

// out = base + sum_j coefs[j] * terms[j] over `length` doubles; out overlaps none of the inputs.
void combine(const double* base, const double* const* terms, const double* coefs, int count,
             double* out, Index length, int threads);

// out = q o (base + sum_j coefs[j] * terms[j]) on a batch of N rows of B members in two planes,
// each row n rotated by its phase q[n]; out overlaps none of the inputs.
void combine_rotated(const double* base, const double* const* terms, const double* coefs, int count,
                     RowPhases q, double* out, Index N, Index B, int threads);

// The phases exp(-i E_n tau) of a set of energies, for any tau.
class EnergyPhases {
  public:
    explicit EnergyPhases(std::vector<double> energies);
    Index size() const { return static_cast<Index>(energies_.size()); }
    // re[n] + i im[n] = exp(-i E_n tau), to about an ulp.
    void at(double tau, double* re, double* im) const;

  private:
    std::vector<double> energies_;
    double largest_ = 0.0;  // max |E_n|
};

// Per-member sums over the N amplitudes of a batch, one reduction at a time.
class MemberSums {
  public:
    MemberSums(Index N, Index B);

    // sums[b] = sum_n |v_nb|^2 / (atol + rtol |y_nb|)^2 (the weighted square norm of v).
    void scaled_squares(const double* v, const double* y, double rtol, double atol, double* sums,
                        int threads);

    // The end of a step of size h from y with stages k[0..11]: writes
    // y_new = y + h sum_j b_j k_j and, per member b, the DOP853 error norm error[b] and the
    // square norm norm2[b] of y_new. With `rotation`, y_new is written multiplied row by row
    // by q[n] (the norms, taken amplitude by amplitude, do not change).
    void finish_step(const double* y, const double* const* k, double h, double rtol, double atol,
                     double* y_new, double* error, double* norm2, int threads,
                     const RowPhases* rotation = nullptr);

  private:
    Index N_, B_;
    Index rows_per_chunk_, chunks_;
    std::vector<double> partial_;  // per chunk: three sums per member
};

}  // namespace excitation_trelvane::ensemble::adaptive
