// Index arrays in the 32-bit form the sparse matrices store.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

template <typename Wide>
bool fits_int32(Wide value) {
    if constexpr (std::is_signed_v<Wide>) {
        return value >= std::numeric_limits<std::int32_t>::min() &&
               value <= std::numeric_limits<std::int32_t>::max();
    } else {
        return value <= static_cast<Wide>(std::numeric_limits<std::int32_t>::max());
    }
}

template <typename Wide>
void require_int32_range(const py::array& values, const std::string& message_prefix) {
    const ForcedArray<Wide> wide(values);
    const Wide* begin = wide.data();
    const Wide* end = begin + wide.size();
    const Wide* outside = std::find_if(begin, end, [](Wide v) { return !fits_int32(v); });
    if (outside != end) {
        throw py::value_error(message_prefix + std::to_string(*outside) +
                              " lies outside the 32-bit index range [-2**31, 2**31)");
    }
}

}  // namespace

void check_index_range(py::handle values, const std::string& message_prefix) {
    // Only integer arrays wider than int32 can wrap into the range: NumPy refuses Python
    // integers that do not fit, and floats beyond the range cast to an end of it, which no
    // valid index reaches. Buffers and sequences (array.array, memoryview, lists) are looked at
    // as NumPy reads them, so an int64 buffer is checked as an int64 array is.
    py::array array;
    if (py::isinstance<py::array>(values)) {
        array = py::reinterpret_borrow<py::array>(values);
    } else {
        try {
            array = py::module_::import("numpy").attr("asarray")(values);
        } catch (const py::error_already_set& error) {
            // Not array-like: the conversion that follows rejects it as it always has.
            if (error.matches(PyExc_Exception)) return;
            throw;
        }
    }
    const char kind = array.dtype().kind();
    const py::ssize_t width = array.itemsize();
    if (kind == 'i' && width > 4) require_int32_range<std::int64_t>(array, message_prefix);
    if (kind == 'u' && width >= 4) require_int32_range<std::uint64_t>(array, message_prefix);
}

IndexArray convert_index_array(py::handle values, const std::string& message_prefix) {
    check_index_range(values, message_prefix);
    return IndexArray(py::reinterpret_borrow<py::object>(values));
}

}  // namespace excitation_trelvane
