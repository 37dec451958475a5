// The bare product -i H(t) x of a batch, for drivers that need it outside the fused stages.
#pragma once

#include "core/matrices.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

// y = -i H(t) x, each member with its own control values when field.count == B; with
// `phases`, row n of the product is multiplied by conj(q[n]). x and y must not overlap. Runs
// on up to `threads` threads (1 in a forked child). A shared field's values of H(t) at every
// stored position (re, im interleaved, as kernels::form_values writes them) may be given in
// `formed`; otherwise they are formed chunk by chunk.
void apply_minus_i_h(const PreparedHamiltonian& H, const FieldAt& field, ConstBatchRef x,
                     BatchRef y, int threads, const RowPhases* phases = nullptr,
                     const double* formed = nullptr);

}  // namespace trelvanic::ensemble
