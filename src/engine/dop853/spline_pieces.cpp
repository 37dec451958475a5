// The not-a-knot cubic spline of uniformly spaced samples. The slopes m_i at the knots solve
// m_{i-1} + 4 m_i + m_{i+1} = 3 (d_{i-1} + d_i), d_i = y_{i+1} - y_i, at the inner knots;
// not-a-knot (one cubic across the first and the last inner knot) closes the system, its two
// rows reduced with their neighbours to keep it tridiagonal:
//   m_0 + 2 m_1 = (5 d_0 + d_1) / 2,    2 m_{L-2} + m_{L-1} = (d_{L-3} + 5 d_{L-2}) / 2.
// The elimination needs no pivoting: its pivots stay above 0.4. Slopes are per knot interval
// (the local coordinate u = (t - t_i) / h), so no power of h enters the coefficients.
// Millions of samples per member take a while: the monitor is polled between blocks of rows of
// each pass, so that Ctrl-C ends the preparation as it ends a run.
#include <algorithm>
#include <vector>

#include "core/runs.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "dop853/spline.hpp"

namespace trelvanic::ensemble {

namespace {

// row(i) for i = begin, begin + 1, ..., end - 1, the pacer polled before each block of
// tuning::kSplinePollRows rows.
template <class Row>
void rows_upward(Index begin, Index end, MonitorPacer& pacer, Row row) {
    for (Index block = begin; block < end; block += tuning::kSplinePollRows) {
        pacer.poll(0.0);
        const Index stop = std::min(end, block + tuning::kSplinePollRows);
        for (Index i = block; i < stop; ++i) row(i);
    }
}

// The same from i = end - 1 down to begin.
template <class Row>
void rows_downward(Index begin, Index end, MonitorPacer& pacer, Row row) {
    for (Index block = end; block > begin; block -= tuning::kSplinePollRows) {
        pacer.poll(0.0);
        const Index stop = std::max(begin, block - tuning::kSplinePollRows);
        for (Index i = block - 1; i >= stop; --i) row(i);
    }
}

// Slopes of the spline through L >= 2 samples (a line for 2, a parabola for 3).
void slopes(const double* y, Index L, double* d, double* m, double* upper, MonitorPacer& pacer) {
    rows_upward(0, L - 1, pacer, [&](Index i) { d[i] = y[i + 1] - y[i]; });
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
    rows_upward(1, L - 1, pacer, [&](Index i) {
        const double pivot = 4.0 - upper[i - 1];
        upper[i] = 1.0 / pivot;
        m[i] = (3.0 * (d[i - 1] + d[i]) - m[i - 1]) / pivot;
    });
    const Index last = L - 1;
    const double pivot = 1.0 - 2.0 * upper[last - 1];
    m[last] = ((d[last - 2] + 5.0 * d[last - 1]) / 2.0 - 2.0 * m[last - 1]) / pivot;
    rows_downward(0, last, pacer, [&](Index i) { m[i] -= upper[i] * m[i + 1]; });
}

}  // namespace

void not_a_knot_pieces(const double* samples, Index members, Index L, double* pieces,
                       const Monitor& monitor) {
    if (L < 2) return;
    MonitorPacer pacer(monitor);
    std::vector<double> d(static_cast<std::size_t>(L)), m(static_cast<std::size_t>(L)),
        upper(static_cast<std::size_t>(L));
    for (Index f = 0; f < members; ++f) {
        const double* y = samples + f * L;
        slopes(y, L, d.data(), m.data(), upper.data(), pacer);
        double* c = pieces + f * (L - 1) * 4;
        rows_upward(0, L - 1, pacer, [&](Index i) {
            c[4 * i] = m[i] + m[i + 1] - 2.0 * d[i];
            c[4 * i + 1] = 3.0 * d[i] - 2.0 * m[i] - m[i + 1];
            c[4 * i + 2] = m[i];
            c[4 * i + 3] = y[i];
        });
    }
}

}  // namespace trelvanic::ensemble
