/*
 * Looks errno values up in the generic category and formats the description with the number.
 */
#include "text/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace text {

std::string os_error_message(int error) { return std::generic_category().message(error); }

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", os_error_message(error), error);
}

}  // namespace text
