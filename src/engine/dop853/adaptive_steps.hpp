// The arithmetic of the adaptive driver apart from the products with H: field values from the
// spline, stage arguments, the end-of-step pass that forms the new state, its error norm and
// its norm, and the dense output between steps. Internal to the engine.
//
// A stage vector holds one batch as two consecutive planes of N * B doubles (real, then
// imaginary), member-fastest, so that a linear combination of stages is one flat loop.
// Reductions over amplitudes go row chunk by row chunk, the chunks fixed by N alone and summed
// in chunk order: results are bitwise the same for every thread count and every grouping of
// the members.
#pragma once

#include <vector>

#include "core/types.hpp"
#include "dop853/spline.hpp"

namespace trelvanic::ensemble::adaptive {

// values[k * field.count + f] = control k of every field member f at time t.
void evaluate_spline(const SplineField& field, double t, double* values);

// out = base + sum_j coefs[j] * terms[j] over `length` doubles; out overlaps none of the inputs.
// With `partial`, the same pass also writes partial = sum_j next_coefs[j] * terms[j] (the part
// of the next stage's argument that the same terms make), which overlaps nothing either.
void combine(const double* base, const double* const* terms, const double* coefs, int count,
             double* out, Index length, int threads, const double* next_coefs = nullptr,
             double* partial = nullptr);

// out = q o (base + sum_j coefs[j] * terms[j]) on a batch of N rows of B members in two planes,
// each row n rotated by its phase q[n]; out overlaps none of the inputs. `partial` as in
// combine, not rotated.
void combine_rotated(const double* base, const double* const* terms, const double* coefs, int count,
                     RowPhases q, double* out, Index N, Index B, int threads,
                     const double* next_coefs = nullptr, double* partial = nullptr);

// Multiplies a batch of N rows of B members in two planes row by row by q[n] (by its conjugate
// with `conjugate`); out may be x.
void rotate_rows(const double* x, RowPhases q, bool conjugate, double* out, Index N, Index B,
                 int threads);

// Dense output of a step, in three passes over flat stage vectors of `length` doubles:
// - dense_partials, during the attempt: the sums over the step's own stages 0 .. 11 that the
//   three dense stages and the coefficients F3 .. F6 need, partial[o] = sum_j w[o][j] k[j]
//   (o = 0 .. 2: the dense stages' couplings, o = 3 .. 6: the rows of kD);
// - dense_coefficients, once the step is accepted and its dense stages are known: the seven
//   coefficients F0 .. F6 of the interpolant, written over partial[0 .. 6];
// - dense_values: for the rows of ranges [0, 1), [2, 3), ... (increasing, disjoint) of a group
//   of `count` members, the interpolant at thetas[j] in [0, 1], j < saves, each row times its
//   phase phases[j] when phases is given, into out[j]: those rows alone, one after another, in
//   two planes (real, then imaginary) of out_rows * count doubles. Each block of rows' coefficients
//   is read once for all the save points.
// - dense_support: the rows in which the interpolant is not zero in every member, as ranges:
//   those where the start or any coefficient is.
// y0, y1: the state at both ends; f0, f1: the derivatives there; k13 .. k15: the dense stages.
void dense_partials(const double* const* k, double* const* partial, Index length, int threads);
void dense_coefficients(const double* y0, const double* y1, const double* f0, const double* f1,
                        const double* k13, const double* k14, const double* k15, double h,
                        double* const* partial, Index length, int threads);
void dense_values(const double* y0, const double* const* coefficients, Index N, Index count,
                  const Index* ranges, Index range_count, const double* thetas,
                  const RowPhases* phases, int saves, double* const* out, Index out_rows);
void dense_support(const double* y0, const double* const* coefficients, Index N, Index count,
                   std::vector<Index>& ranges);

// The phases exp(-i E_n tau) of a set of energies, for any tau.
class EnergyPhases {
  public:
    explicit EnergyPhases(std::vector<double> energies);
    Index size() const { return static_cast<Index>(energies_.size()); }
    // re[n] + i im[n] = exp(-i E_n tau), to about an ulp.
    void at(double tau, double* re, double* im) const { at(&tau, &re, &im, 1, 1); }
    // The same for taus[j], j < count, into re[j] and im[j], on up to `threads` threads that
    // share out blocks of rows (each value is computed alone: the same bits on any team).
    void at(const double* taus, double* const* re, double* const* im, int count,
            int threads) const;

  private:
    std::vector<double> energies_;
    double largest_ = 0.0;  // max |E_n|
};

// Per-member sums over the N amplitudes of a batch, one reduction at a time, each formed chunk
// by chunk of rows and the chunks summed in order, so that the bits do not depend on the team.
class MemberSums {
  public:
    MemberSums(Index N, Index B);

    // sums[b] = sum_n |factor v_nb|^2 / (atol + rtol |y_nb|)^2 (the weighted square norm of
    // factor v; a factor with the units of time keeps the squares of a derivative finite).
    void scaled_squares(const double* v, const double* y, double rtol, double atol, double* sums,
                        int threads, double factor = 1.0);

    // The chunking, for reductions that fuse their sums into another pass: chunk c covers rows
    // [c rows_per_chunk(), (c + 1) rows_per_chunk()) and keeps up to kSumsPerMember sums per
    // member at partial(c).
    static constexpr int kSumsPerMember = 3;
    Index dimension() const { return N_; }
    Index members() const { return B_; }
    Index rows_per_chunk() const { return rows_per_chunk_; }
    Index chunks() const { return chunks_; }
    double* partial(Index chunk) { return partial_.data() + chunk * kSumsPerMember * B_; }

  private:
    Index N_, B_;
    Index rows_per_chunk_, chunks_;
    std::vector<double> partial_;  // per chunk: kSumsPerMember sums per member
};

// The end of a step of size h from y with stages k[0..11] for the batch of `sums`: writes
// y_new = y + h sum_j b_j k_j and, per member b, the DOP853 error norm error[b] and the square
// norm norm2[b] of y_new, in one pass. With `rotation`, y_new is written multiplied row by row
// by q[n] (the norms, taken amplitude by amplitude, do not change).
void finish_step(const double* y, const double* const* k, double h, double rtol, double atol,
                 double* y_new, double* error, double* norm2, MemberSums& sums, int threads,
                 const RowPhases* rotation = nullptr);

}  // namespace trelvanic::ensemble::adaptive
