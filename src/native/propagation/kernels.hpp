// Building blocks of the merged-pattern propagators: the pattern, the value expansion, the
// Hamiltonian value pass, the product -i H x, the field triples and the shared RK4 driver.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "propagation/propagation.hpp"

namespace excitation_trelvane {

using ValueArray = std::vector<Complex>;
using FieldTriples = std::vector<std::array<double, 3>>;

// Entries whose squared modulus does not exceed this take no place in the merged pattern.
inline constexpr double kPatternThreshold = 1.0000000000000001e-24;

// Union of the above-threshold positions of H0, mux and muy, every value 1, compressed.
// The pattern is rows x cols; the merged-pattern propagators pass H0's dimensions or N x N.
SparseMatrix build_merged_pattern(const SparseMatrix& H0, const SparseMatrix& mux,
                                  const SparseMatrix& muy, Eigen::Index rows, Eigen::Index cols);

// M's values laid out on the pattern's value storage; positions M does not store are 0 and
// repeated entries of M at one position are summed (the matrix they describe).
ValueArray expand_onto_pattern(const SparseMatrix& M, const SparseMatrix& pattern);

// out[k] = h0_values[k] - ex * mux_values[k] - ey * muy_values[k] for k in [0, nnz); out must
// not share storage with the three value arrays.
void update_hamiltonian_values(Complex* out, const Complex* h0_values, const Complex* mux_values,
                               const Complex* muy_values, std::uint64_t nnz, int N, double ex,
                               double ey);

// y = -i H x; y is resized to H's row count and must not share storage with x.
void apply_hamiltonian(const SparseMatrix& H, const StateVector& x, StateVector& y, int N);

// y = -i H (psi + c k), the derivative of RK4 stages 2 to 4. Where the product runs serially
// the stage state psi + c k is formed column by column inside it and stage_state is not
// touched; in the parallel band it is written to stage_state first. y must not share storage
// with psi or k.
void apply_hamiltonian_to_stage(const SparseMatrix& H, const StateVector& psi,
                                const StateVector& k, double c, StateVector& stage_state,
                                StateVector& y, int N);

// update_hamiltonian_values(H's values, ..., ex, ey) followed by apply_hamiltonian_to_stage.
// Where both would run serially, one sweep forms each value and uses it at once; H's values and
// y are the same either way.
void form_and_apply_hamiltonian_to_stage(SparseMatrix& H, const Complex* h0_values,
                                         const Complex* mux_values, const Complex* muy_values,
                                         std::uint64_t nnz, int N, double ex, double ey,
                                         const StateVector& psi, const StateVector& k, double c,
                                         StateVector& stage_state, StateVector& y);

// (E[2s], E[2s+1], E[2s+2]) for s = 0 .. (len(E) - 1) / 2 - 1.
FieldTriples make_field_triples(const FieldVector& E);

// The three matrices' values expanded onto a pattern, nnz each, aligned with its value storage.
struct PatternValues {
    const Complex* h0;
    const Complex* mux;
    const Complex* muy;
    std::uint64_t nnz;
};

// The vectors of one RK4 propagation, N amplitudes each: the state, the stage state and the four
// stage derivatives. What they hold before a propagation does not matter.
struct StageVectors {
    explicit StageVectors(int N) : psi(N), stage_state(N), k1(N), k2(N), k3(N), k4(N) {}
    StateVector psi, stage_state, k1, k2, k3, k4;
};

// The RK4 time loop of the merged-pattern contract. H has the pattern's structure; its values
// are overwritten with each step's Hamiltonian before they are read. Shared by the reference
// and the cached propagator, which keeps H and the vectors between calls.
ResultMatrix propagate_on_pattern(SparseMatrix& H, const PatternValues& values,
                                  StageVectors& vectors, const FieldVector& Ex,
                                  const FieldVector& Ey, const StateView& psi0, double dt,
                                  bool return_traj, int stride, bool renorm,
                                  const InterruptCheck& interrupt);

}  // namespace excitation_trelvane
