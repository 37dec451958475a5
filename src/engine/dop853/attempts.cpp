// The attempts of the adaptive driver: the field and phases of the stage slots, the products
// and stage arguments, the first stages and the initial step, one attempt of a step for every
// group, its error and the norms it leaves.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/parallel_for.hpp"
#include "dop853/driver.hpp"
#include "kernels/apply.hpp"
#include "kernels/row_kernels.hpp"

namespace trelvanic::ensemble {

void Dop853Driver::evaluate_field(int s, double t) {
    adaptive::evaluate_spline(field_, t, values_.data() + s * slot_values_);
    if (formed_) {
        const Index nnz = product_H_.nnz();
        kernels::form_values(product_H_, FieldAt{values_.data() + s * slot_values_, 1, 1},
                             formed_->data() + 2 * s * nnz, 0, nnz);
    }
}

// The phases of slots [first, first + count) at the times taus[0 .. count) into the step,
// computed by the whole team.
void Dop853Driver::set_phases(int first, const double* taus, int count) {
    double* re[kSlots];
    double* im[kSlots];
    for (int j = 0; j < count; ++j) {
        re[j] = stage_phases_.data() + 2 * (first + j) * N_;
        im[j] = re[j] + N_;
    }
    frame_.diagonal_phases.at(taus, re, im, count, threads_);
}

// out = -i H x for a group, with the field values of stage slot s (in the interaction
// picture: conj(q_s) o (-i (H - D) x), q_s the phases of slot s, none for slot 0).
void Dop853Driver::derivative(MemberGroup& group, int s, const double* x, double* out) {
    const Index field_count = field_.count;
    const bool own = field_count > 1;
    const Index offset = s * slot_values_ + (own ? group.first : 0);
    const RowPhases phases = rotating_ ? phases_of(s) : RowPhases{};
    // A group of one member passes its own values as a field of count 1, which the
    // batch-of-one kernels read as member 0: the offset already points at its member.
    const FieldAt at{values_.data() + offset, field_count, own ? group.count : 1};
    const double* formed = formed_ ? formed_->data() + 2 * s * product_H_.nnz() : nullptr;
    apply_minus_i_h(product_H_, at, ConstBatchRef{N_, group.count, x, x + N_ * group.count},
                    batch(group, out), kernel_threads_, rotating_ && s > 0 ? &phases : nullptr,
                    formed);
}

// out = base + sum_j coefs[j] terms[j], rotated by the phases of slot s in the interaction
// picture: the argument of stage s. With `partial`, also the unrotated sum of next_coefs[j]
// terms[j].
void Dop853Driver::argument(MemberGroup& group, int s, const double* base,
                            const double* const* terms, const double* coefs, int used,
                            double* out, const double* next_coefs, double* partial) {
    if (rotating_) {
        adaptive::combine_rotated(base, terms, coefs, used, phases_of(s), out, N_, group.count,
                                  kernel_threads_, next_coefs, partial);
    } else {
        adaptive::combine(base, terms, coefs, used, out, group.length, kernel_threads_,
                          next_coefs, partial);
    }
}

// The first stage of the next step, at the current point, for every group.
void Dop853Driver::first_stages(double t) {
    evaluate_field(0, t);
    parallel_for(static_cast<Index>(groups_.size()), team_, [&](Index g, int) {
        MemberGroup& group = groups_[static_cast<std::size_t>(g)];
        derivative(group, 0, group.y.data(), group.k0.data());
    });
    ++stats_.h_applications;
}

void Dop853Driver::initial_norms() {
    for (MemberGroup& group : groups_) {
        group.sums.scaled_squares(group.y.data(), group.y.data(), 0.0, 1.0,
                                  norm0_.data() + group.first, kernel_threads_);
    }
    for (double& n : norm0_) n = std::sqrt(n);
}

// Initial step (after Hairer, Norsett & Wanner, II.4): the smallest over members of a step
// that changes the state by about 1 % of its scale, a hundred times that, and one whose
// estimate of the higher derivatives meets the tolerance. Everything is measured in units of
// the run's length, with the scale a of each member's state, its rate f = |y'| / a and the
// rate g = sqrt(|y''| / a) of its derivative, so that the first step scales with the problem's
// units of time (H s, t / s give step / s) and no absolute threshold enters: where the state
// does not move (f = g = 0) nothing bounds the step but the run and the step limits. Needs the
// first stages at 0.
double Dop853Driver::initial_step() {
    const Index N = N_, B = B_;
    const double t_end = t_end_;
    std::vector<double> d0(static_cast<std::size_t>(B)), d1(d0.size()), d2(d0.size());
    for (MemberGroup& group : groups_) {
        group.sums.scaled_squares(group.y.data(), group.y.data(), run_.rtol, run_.atol,
                                  d0.data() + group.first, kernel_threads_);
        group.sums.scaled_squares(group.k0.data(), group.y.data(), run_.rtol, run_.atol,
                                  d1.data() + group.first, kernel_threads_, t_end);
    }
    // The derivatives' squares are summed times t_end, in units of the run's length (which
    // also keeps them finite for a Hamiltonian of any scale).
    double h0 = 1.0;
    for (Index b = 0; b < B; ++b) {
        const double a = std::sqrt(d0[b] / N), f = std::sqrt(d1[b] / N);
        if (a > 0.0 && f > 0.0) h0 = std::min(h0, 0.01 * a / f);
    }
    // The Euler probe stays where the step limits allow: a strong field further on says
    // nothing of the first step.
    const double euler = limits_.largest_step(0.0, h0 * t_end);
    h0 = euler / t_end;
    evaluate_field(1, euler);
    if (rotating_) set_phases(1, &euler, 1);
    for (MemberGroup& group : groups_) {
        // The Euler step to h0 goes into y_next, its derivative into the first stage slot.
        StageVectors& w = work_.front();
        const double* f0 = group.k0.data();
        argument(group, 1, group.y.data(), &f0, &euler, 1, group.y_next.data());
        derivative(group, 1, group.y_next.data(), w.stage(1));
        const double minus_one = -1.0;
        adaptive::combine(w.stage(1), &f0, &minus_one, 1, group.y_next.data(), group.length,
                          kernel_threads_);
        group.sums.scaled_squares(group.y_next.data(), group.y.data(), run_.rtol, run_.atol,
                                  d2.data() + group.first, kernel_threads_, t_end);
    }
    ++stats_.h_applications;
    // The step h1 with a (h1 max(f, g))^8 = 0.01, in logarithms: a derivative of a
    // Hamiltonian at the scale of ~1e150 would overflow.
    double h = std::min(100.0 * h0, 1.0);
    for (Index b = 0; b < B; ++b) {
        if (!(d0[b] > 0.0)) continue;  // a zero member bounds nothing
        const double log_a = 0.5 * std::log(d0[b] / N);
        const double log_f = 0.5 * std::log(d1[b] / N) - log_a;
        const double log_g = 0.5 * (0.5 * std::log(d2[b] / N) - std::log(h0) - log_a);
        const double log_h1 = (std::log(0.01) - log_a) / (dop853::kErrorOrder + 1) -
                              std::max(log_f, log_g);
        h = std::min(h, std::exp(log_h1));
    }
    return h * t_end;
}

// One attempt of a step of size `step` from t for a group: stages 1 .. 11 on the thread's stage
// vectors, then the candidate state in y_next with its members' error norms and squared norms;
// with `interpolate`, also the partial sums of the step's interpolant. The argument pass of a
// paired stage s also sums stage s + 1's terms over the same stages, into the slot of stage
// s + 1, which its product overwrites only after that stage's argument has read the sum.
void Dop853Driver::attempt(MemberGroup& group, StageVectors& w, double step, bool interpolate) {
    using dop853::kStages;
    double coefs[kStages], next_coefs[kStages];
    const double* terms[kStages];
    auto stage = [&](int j) { return j == 0 ? group.k0.data() : w.stage(j); };
    for (int s = 1; s < kStages; ++s) {
        const bool paired = dop853::kPairedWithNext[s];
        int used = 0;
        if (dop853::kPairedWithNext[s - 1]) {
            coefs[used] = 1.0;
            terms[used++] = w.stage(s);
            coefs[used] = step * dop853::kA[s][s - 1];
            terms[used++] = stage(s - 1);
        } else {
            for (int j = 0; j < s; ++j) {
                if (dop853::kA[s][j] == 0.0) continue;
                coefs[used] = step * dop853::kA[s][j];
                if (paired) next_coefs[used] = step * dop853::kA[s + 1][j];
                terms[used++] = stage(j);
            }
        }
        argument(group, s, group.y.data(), terms, coefs, used, w.argument(),
                 paired ? next_coefs : nullptr, paired ? w.stage(s + 1) : nullptr);
        derivative(group, s, w.argument(), w.stage(s));
    }
    const double* k[kStages];
    for (int j = 0; j < kStages; ++j) k[j] = stage(j);
    if (interpolate) {
        double* partial[dop853::kDenseTerms];
        for (int o = 0; o < dop853::kDenseTerms; ++o) partial[o] = group.coefficient(o);
        adaptive::dense_partials(k, partial, group.length, kernel_threads_);
    }
    // In the interaction picture the new state is rotated back by exp(-i D step), the phases of
    // the last stage.
    const RowPhases back = rotating_ ? phases_of(kStages - 1) : RowPhases{};
    adaptive::finish_step(group.y.data(), k, step, run_.rtol, run_.atol, group.y_next.data(),
                          error_.data() + group.first, norm2_.data() + group.first, group.sums,
                          kernel_threads_, rotating_ ? &back : nullptr);
}

// An attempt of a step of size `step` from t for every group, the field values and phases of
// its stages first.
void Dop853Driver::attempt_all(double t, double step, bool interpolate) {
    using dop853::kStages;
    double taus[kStages - 1];
    for (int s = 1; s < kStages; ++s) {
        evaluate_field(s, t + dop853::kC[s] * step);
        taus[s - 1] = dop853::kC[s] * step;
    }
    if (rotating_) set_phases(1, taus, kStages - 1);
    parallel_for(static_cast<Index>(groups_.size()), team_, [&](Index g, int thread) {
        attempt(groups_[static_cast<std::size_t>(g)], work_[static_cast<std::size_t>(thread)],
                step, interpolate);
    });
    stats_.h_applications += kStages - 1;
}

// The largest error norm over members; one that is not a number fails the step like an
// infinite error.
double Dop853Driver::largest_error() const {
    double largest = 0.0;
    for (Index b = 0; b < B_; ++b) {
        largest = std::isnan(error_[b]) ? HUGE_VAL : std::max(largest, error_[b]);
    }
    return largest;
}

// The member of the largest error norm (a NaN counts as the largest), the first of equals.
Index Dop853Driver::largest_error_member() const {
    Index member = 0;
    double largest = -1.0;
    for (Index b = 0; b < B_; ++b) {
        const double e = std::isnan(error_[b]) ? HUGE_VAL : error_[b];
        if (e > largest) {
            largest = e;
            member = b;
        }
    }
    return member;
}

// Throws NormOutOfBounds when a member's norm after the step to t_new is not finite or left its
// bounds.
void Dop853Driver::check_norms(double t_new) const {
    const bool bounded_below = run_.norm_bound < 1.0;
    for (Index b = 0; b < B_; ++b) {
        const double norm = std::sqrt(norm2_[b]);
        const double upper = (1.0 + run_.norm_bound) * norm0_[b];
        if (!std::isfinite(norm) || (std::isfinite(run_.norm_bound) && norm > upper)) {
            throw NormOutOfBounds(b, t_new, norm, norm0_[b], upper);
        }
        const double lower = (1.0 - run_.norm_bound) * norm0_[b];
        if (bounded_below && norm < lower) throw NormOutOfBounds(b, t_new, norm, norm0_[b], lower);
    }
}

}  // namespace trelvanic::ensemble
