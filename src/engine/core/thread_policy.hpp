// How many threads a run takes when its caller leaves the count open.
#pragma once

#include "core/types.hpp"

namespace trelvanic::ensemble {

// The members one pass of the shared-field kernel takes on this machine (16 with AVX-512, 8
// with AVX2, 4 otherwise): member groups of a multiple of it leave no narrower passes.
Index lane_members();

// The schemes whose thread counts the engine chooses.
enum class Scheme { rk4, dop853 };

// The thread count a run of `members` members on a Hamiltonian of dimension N with nnz stored
// positions takes when the caller leaves it open: as many threads as carry enough work of their
// own to pay for meeting, at most one per core, and one thread where fewer than two would
// (never slower than one thread). Results are bitwise the same for every count. `cores` and
// `lane` (lane_members()) are given so that the rule can be checked for other machines.
int default_threads(Scheme scheme, Index members, Index N, Index nnz, int cores, Index lane);

// The cores this process may run on.
int available_cores();

}  // namespace trelvanic::ensemble
