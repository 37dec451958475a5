// Moving states between the callers' row-major layout (member by member) and the batch layout
// (member-fastest planes). A block of rows at a time: the block's part of the batch stays in L1
// while every member's row passes, instead of each member streaming all of the batch's planes.
#include <algorithm>

#include "core/member_layout.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

void load_members(const Complex* rows, Index Bs, BatchRef out) {
    for (Index n0 = 0; n0 < out.N; n0 += tuning::kLayoutBlockRows) {
        const Index n1 = std::min(out.N, n0 + tuning::kLayoutBlockRows);
        for (Index b = 0; b < out.B; ++b) {
            const Complex* row = rows + (Bs == 1 ? 0 : b) * out.N;
            for (Index n = n0; n < n1; ++n) {
                out.re[n * out.B + b] = row[n].real();
                out.im[n * out.B + b] = row[n].imag();
            }
        }
    }
}

void store_members(ConstBatchRef batch, Index members, Complex* rows) {
    for (Index n0 = 0; n0 < batch.N; n0 += tuning::kLayoutBlockRows) {
        const Index n1 = std::min(batch.N, n0 + tuning::kLayoutBlockRows);
        for (Index b = 0; b < members; ++b) {
            Complex* row = rows + b * batch.N;
            for (Index n = n0; n < n1; ++n) {
                row[n] = {batch.re[n * batch.B + b], batch.im[n * batch.B + b]};
            }
        }
    }
}

}  // namespace trelvanic::ensemble
