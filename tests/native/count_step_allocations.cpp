// Counts the heap allocations of whole propagations with few and with many steps. A propagator
// whose step loop allocates nothing makes the same number of allocations for both.
//
// Every allocation of the process goes through the malloc family, which this program replaces
// with counting wrappers around glibc's own allocator: operator new, Eigen's aligned allocation
// and the OpenMP runtime all land here.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "propagation/propagation.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<long> allocations{0};

void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t count_, std::size_t size) {
    count();
    return __libc_calloc(count_, size);
}
void* realloc(void* pointer, std::size_t size) {
    count();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
    count();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : ENOMEM;
}
}

namespace et = excitation_trelvane;

namespace {

// Tridiagonal N x N matrix with the given diagonal and off-diagonal values; the three matrices
// of a problem built this way share one structure.
et::SparseMatrix tridiagonal(int n, et::Complex diagonal, et::Complex off_diagonal) {
    et::SparseMatrix M(n, n);
    M.reserve(Eigen::VectorXi::Constant(n, 3));
    for (int c = 0; c < n; ++c) {
        if (c > 0) M.insert(c - 1, c) = off_diagonal;
        M.insert(c, c) = diagonal;
        if (c + 1 < n) M.insert(c + 1, c) = std::conj(off_diagonal);
    }
    M.makeCompressed();
    return M;
}

using Propagator = et::ResultMatrix (*)(const et::SparseMatrix&, const et::SparseMatrix&,
                                        const et::SparseMatrix&, const et::FieldVector&,
                                        const et::FieldVector&, const et::StateView&, double, bool,
                                        int, bool, const et::InterruptCheck&);

long allocations_of(Propagator propagate, int field_length, bool renorm) {
    const int n = 64;
    const et::SparseMatrix H0 = tridiagonal(n, {1.0, 0.0}, {0.2, 0.1});
    const et::SparseMatrix mux = tridiagonal(n, {0.0, 0.0}, {0.5, -0.3});
    const et::SparseMatrix muy = tridiagonal(n, {0.1, 0.0}, {0.0, 0.4});
    const et::FieldVector Ex = et::FieldVector::LinSpaced(field_length, -1.0, 1.0);
    const et::FieldVector Ey = et::FieldVector::LinSpaced(field_length, 0.5, -0.5);
    const et::StateVector psi0 = et::StateVector::Ones(n) / std::sqrt(double(n));
    // A check that never stops the run, so that the pacing of checks runs with the steps.
    const et::InterruptCheck carry_on = [] {};

    const long before = allocations.load();
    const et::ResultMatrix result =
        propagate(H0, mux, muy, Ex, Ey, psi0, 0.01, false, 1, renorm, carry_on);
    const long made = allocations.load() - before;
    if (!result.allFinite()) std::abort();
    return made;
}

}  // namespace

int main() {
    const struct {
        const char* name;
        Propagator propagate;
    } propagators[] = {
        {"sparse_loop", &et::propagate_sparse_loop},
        {"sparse_loop_efficient", &et::propagate_sparse_loop_efficient},
        {"bounds_checked", &et::propagate_bounds_checked},
    };
    // name, then the allocations of runs with 3 and with 41 field samples.
    for (const auto& p : propagators) {
        for (const bool renorm : {false, true}) {
            std::printf("%s renorm=%d %ld %ld\n", p.name, renorm ? 1 : 0,
                        allocations_of(p.propagate, 3, renorm),
                        allocations_of(p.propagate, 41, renorm));
        }
    }
    return 0;
}
