// Moving states between the callers' row-major layout and the batch layout.
#pragma once

#include "core/types.hpp"

namespace trelvanic::ensemble {

// Copies Bs row-major states of N amplitudes (Bs = 1: one state for every member) into the
// batch layout of all out.B members.
void load_members(const Complex* rows, Index Bs, BatchRef out);
// The reverse: the first `members` members of the batch as row-major states, member b at
// rows[b * N, (b + 1) N).
void store_members(ConstBatchRef batch, Index members, Complex* rows);

}  // namespace trelvanic::ensemble
