// Prints the DOP853 tableau exactly as the engine compiles it, as one JSON object, so that the
// tests can check its order conditions in Python: the nodes, couplings and weights of the twelve
// stages, the two error estimators, the three dense stages and the dense-output coefficients.
#include <cstdio>

#include "dop853/tableau.hpp"

namespace {

namespace dop853 = trelvanic::ensemble::dop853;

void print_row(const double* values, int count) {
    std::printf("[");
    for (int j = 0; j < count; ++j) std::printf("%s%.17g", j ? ", " : "", values[j]);
    std::printf("]");
}

template <int Rows, int Columns>
void print_rows(const double (&values)[Rows][Columns]) {
    std::printf("[");
    for (int i = 0; i < Rows; ++i) {
        if (i) std::printf(", ");
        print_row(values[i], Columns);
    }
    std::printf("]");
}

}  // namespace

int main() {
    std::printf("{\"c\": ");
    print_row(dop853::kC, dop853::kStages);
    std::printf(", \"a\": ");
    print_rows(dop853::kA);
    std::printf(", \"b\": ");
    print_row(dop853::kB, dop853::kStages);
    std::printf(", \"e5\": ");
    print_row(dop853::kE5, dop853::kStages);
    std::printf(", \"e3\": ");
    print_row(dop853::kE3, dop853::kStages);
    std::printf(", \"dense_c\": ");
    print_row(dop853::kDenseC, dop853::kDenseStages);
    std::printf(", \"dense_a\": ");
    print_rows(dop853::kDenseA);
    std::printf(", \"d\": ");
    print_rows(dop853::kD);
    std::printf(", \"error_order\": %d}\n", dop853::kErrorOrder);
    return 0;
}
