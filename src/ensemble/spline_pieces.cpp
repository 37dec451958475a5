// The not-a-knot cubic spline of uniformly spaced samples. The slopes m_i at the knots solve
// m_{i-1} + 4 m_i + m_{i+1} = 3 (d_{i-1} + d_i), d_i = y_{i+1} - y_i, at the inner knots;
// not-a-knot (one cubic across the first and the last inner knot) closes the system, its two
// rows reduced with their neighbours to keep it tridiagonal:
//   m_0 + 2 m_1 = (5 d_0 + d_1) / 2,    2 m_{L-2} + m_{L-1} = (d_{L-3} + 5 d_{L-2}) / 2.
// The elimination needs no pivoting: its pivots stay above 0.4. Slopes are per knot interval
// (the local coordinate u = (t - t_i) / h), so no power of h enters the coefficients.
#include <vector>

#include "ensemble/dop853.hpp"

namespace trelvanic::ensemble {

namespace {

// Slopes of the spline through L >= 2 samples (a line for 2, a parabola for 3).
void slopes(const double* y, Index L, double* d, double* m, double* upper) {
    for (Index i = 0; i + 1 < L; ++i) d[i] = y[i + 1] - y[i];
    if (L == 2) {
        m[0] = m[1] = d[0];
        return;
    }
    if (L == 3) {
        m[0] = (3.0 * d[0] - d[1]) / 2.0;
        m[1] = (d[0] + d[1]) / 2.0;
        m[2] = (3.0 * d[1] - d[0]) / 2.0;
        return;
    }
    // Forward elimination: row i becomes m_i + upper[i] m_{i+1} = m[i].
    upper[0] = 2.0;
    m[0] = (5.0 * d[0] + d[1]) / 2.0;
    for (Index i = 1; i + 1 < L; ++i) {
        const double pivot = 4.0 - upper[i - 1];
        upper[i] = 1.0 / pivot;
        m[i] = (3.0 * (d[i - 1] + d[i]) - m[i - 1]) / pivot;
    }
    const Index last = L - 1;
    const double pivot = 1.0 - 2.0 * upper[last - 1];
    m[last] = ((d[last - 2] + 5.0 * d[last - 1]) / 2.0 - 2.0 * m[last - 1]) / pivot;
    for (Index i = last - 1; i >= 0; --i) m[i] -= upper[i] * m[i + 1];
}

}  // namespace

void not_a_knot_pieces(const double* samples, Index members, Index L, double* pieces) {
    if (L < 2) return;
    std::vector<double> d(static_cast<std::size_t>(L)), m(static_cast<std::size_t>(L)),
        upper(static_cast<std::size_t>(L));
    for (Index f = 0; f < members; ++f) {
        const double* y = samples + f * L;
        slopes(y, L, d.data(), m.data(), upper.data());
        double* c = pieces + f * (L - 1) * 4;
        for (Index i = 0; i + 1 < L; ++i, c += 4) {
            c[0] = m[i] + m[i + 1] - 2.0 * d[i];
            c[1] = 3.0 * d[i] - 2.0 * m[i] - m[i + 1];
            c[2] = m[i];
            c[3] = y[i];
        }
    }
}

}  // namespace trelvanic::ensemble
