// Loops shared by the sparse-loop propagators: the row-tested product on a value array laid over
// a matrix's structure, the RK4 state update, the renormalisation and the trajectory row count.
#pragma once

#include "propagation/propagation.hpp"

namespace excitation_trelvane {

// Result rows when every stride-th of `count` steps is sampled (ceil(count / stride)), else 1.
Eigen::Index sampled_rows(int count, bool return_traj, int stride);

// y = -i H (psi + c k), or -i H psi when k is null, where H has the values `values` on the
// compressed structure of `structure`. The stage state psi + c k is formed inside the product.
// Entries whose row index lies outside [0, N) are skipped; y already holds N amplitudes and
// must not share storage with psi or k.
void apply_on_structure(const SparseMatrix& structure, const Complex* values,
                        const StateVector& psi, const StateVector* k, double c, StateVector& y);

// psi += w ((k1 + 2 k3) + (2 k2 + k4)).
void advance_state(StateVector& psi, const StateVector& k1, const StateVector& k2,
                   const StateVector& k3, const StateVector& k4, double w);

// Scales psi to unit norm when its squared norm is positive; a zero or NaN norm leaves it alone.
void normalise_if_positive(StateVector& psi);

}  // namespace excitation_trelvane
