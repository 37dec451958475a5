// The hot loops of the adjoint drivers: the adjoint of a stage's product and the stage's
// derivatives with respect to the controls, formed in one pass over the rows of H, and the
// element-wise arithmetic of the stages. Internal to the adjoint drivers.
#pragma once

#include <vector>

#include "core/matrices.hpp"
#include "core/runs.hpp"
#include "core/storage.hpp"
#include "core/types.hpp"
#include "kernels/apply.hpp"

namespace trelvanic::ensemble::adjoint {

// One of the matrices of H (H0 or a coupling) on its own nonzero positions alone, and whether
// its values are all real, all imaginary or neither: the adjoint reads each matrix apart.
struct SplitMatrix {
    enum class Kind { real, imaginary, complex };
    Kind kind = Kind::real;
    std::vector<std::int64_t> row_start;
    std::vector<std::int32_t> columns;
    std::vector<double> re, im;
};

// H0, then V_1 .. V_K.
std::vector<SplitMatrix> split_matrices(const PreparedHamiltonian& H);

struct AdjointRowsArgs {
    const SplitMatrix* matrices;  // K + 1 of them
    int controls;                 // K
    FieldAt field;        // the controls at the stage's sample
    ConstBatchRef kbar;   // the adjoint of the stage's product
    ConstBatchRef x;      // the stage's argument
    BatchRef out;         // i H(u) kbar
    double* derivative;   // K x B: += Im <V_k kbar, x> over the rows, per member
};

// Rows [r0, r1) of out = i H(u) kbar, and their share of the derivatives.
void adjoint_rows(const AdjointRowsArgs& args, Index r0, Index r1);

// The element-wise part of an RK4 stage on `size` doubles, as the propagation's epilogues:
// first: acc = k, out = x1 + c k; middle: acc += 2 k, out = x1 + c k; last: out = x1 + c (acc + k).
enum class Stage { first, middle, last };
void forward_stage(Stage stage, Index size, const double* x1, const double* k, double* acc,
                   double* out, double c);

// The element-wise part of an adjoint step: start: next = lambda, kbar = c lambda; middle:
// next += xbar, kbar = a lambda + c xbar; finish: lambda = next + xbar.
void adjoint_start(Index size, const double* lambda, double* next, double* kbar, double c);
void adjoint_middle(Index size, const double* lambda, const double* xbar, double* next,
                    double* kbar, double a, double c);
void adjoint_finish(Index size, const double* next, const double* xbar, double* lambda);

}  // namespace trelvanic::ensemble::adjoint
