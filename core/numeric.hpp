// The writer's choice of numeric form. Every float64 is written in the first of four forms that
// holds it: a small integer, a scaled decimal (within a tolerance of 1e-9), a float32, or a
// float64 with its zero low bytes left out. Equal inputs give identical bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvante {

// Appends the tagged encoding of x (1 to 9 bytes). Every value has one, NaN and the
// infinities included; negative zero is written as zero.
void encode_numeric(double x, std::vector<std::uint8_t>& out);

// The shortest decimal digits that read back as the finite value, written without exponent
// and without a fractional part when there is none: 2.5, 0.0000001, 1000000000000000000000, -0.
std::string shortest_decimal(double value);

}  // namespace korvante
