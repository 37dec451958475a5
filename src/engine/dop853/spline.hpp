// The controls of an adaptive run as cubic splines of their samples: the pieces' layout, and
// the not-a-knot spline that makes them.
#pragma once

#include "core/runs.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

// K controls given piecewise as cubics: on [i h, (i + 1) h] the value is
// ((c0 u + c1) u + c2) u + c3 with u = (t - i h) / h in [0, 1], coefficients at
// [((k * count + f) * pieces + i) * 4 + j] for control k of field member f. Beyond the last
// knot the last piece continues. The local coordinate u keeps the coefficients on the scale of
// the samples for any h.
struct SplineField {
    const double* coefficients;
    int controls;  // K
    Index count;   // field members Bf: 1 (shared) or the batch size
    Index pieces;
    double spacing;
};

// The not-a-knot cubic spline through samples on a uniform grid, as SplineField pieces:
// samples holds members x L values, pieces receives members x (L - 1) x 4 coefficients. Two
// samples give a line, three a parabola (as scipy.interpolate.CubicSpline does). The monitor
// is called about every 0.1 s (with progress 0); throwing stops the work.
void not_a_knot_pieces(const double* samples, Index members, Index L, double* pieces,
                       const Monitor& monitor);

}  // namespace trelvanic::ensemble
