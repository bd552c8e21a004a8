#pragma once

// Small readings that the pieces of the cells module share; not for use outside data/cells*.cpp.

#include <string_view>

namespace talvoria::data::cells {

bool is_decimal_digit_byte(char letter);
bool ascii_digits_only(std::string_view token);

}  // namespace talvoria::data::cells
