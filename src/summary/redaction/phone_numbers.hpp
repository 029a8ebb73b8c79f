#pragma once
// Telling a phone number from the other numbers of ordinary speech: dates,
// year ranges, amounts, decimals, version numbers, addresses of machines,
// book numbers and the numbers of invoices, orders and tickets.

#include <cstddef>
#include <optional>
#include <string_view>

#include "summary/redaction/folded_view.hpp"

namespace pelko::summary {

// Whether the digits at bytes [begin, end) of `view` (a folded view: ASCII
// digits, "-" for every dash) are a phone number, and which part of them:
//   - never a date ("15.03.2024", "2024-03-15"), a year range ("2023-2024"),
//     a book number (an ISBN whose check digit holds, or after "ISBN"), or a
//     number named as an invoice, order, ticket, version, build, ... number;
//   - a number after "+", written with 7 to 15 digits;
//   - a number of 7 to 15 digits written in groups, unless the groups are
//     those of an amount ("1 234 567", "1.250.000,00"), a decimal or a
//     version number ("10.4.12", "192.168.0.1"); a line break between groups
//     (two transcript segments) counts only from nine digits on;
//   - otherwise, what libphonenumber's matcher finds in them as a valid number
//     of this machine's region or of one of the common ones (a bare
//     "2125550199", "06.12.34.56.78").
// The span returned is of `view`.
std::optional<Span> phone_number_in(std::string_view view, std::size_t begin, std::size_t end);

}  // namespace pelko::summary
