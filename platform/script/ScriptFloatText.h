// Float to text with the fixed process-wide formats: "." decimals, space grouping, " р."
// currency. Every routine rounds the exact binary value once; an exact tie goes away from zero.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvanta::ds::fmt {

// |x| (finite, > 0) as exactly `digits` significant digits; `exp` is the power of ten of the
// first one.
std::string roundedDigits(double ax, int digits, int& exp);
// |x| with `decimals` decimals (0..18), no sign; INF or NAN when not finite.
std::string fixed(double x, int decimals);
// "1234567.5" -> "1 234 567.5".
std::string groupThousands(const std::string& fixed);
// |x| as d.ddd...E+ddd: `digits` significant digits, the exponent signed and at least
// `expDigits` digits long; INF or NAN when not finite.
std::string exponent(double x, int digits, int expDigits);
// The shortest text of x to `precision` significant digits: fixed when 1e-5 <= |x| < 10^precision,
// else <mantissa>E<exponent> ("-" only for negative exponents, at least `expDigits` digits);
// NAN, INF, -INF. general(x, 15, 0) is FloatToStr.
std::string general(double x, int precision, int expDigits);

enum class FloatFormat { General, Exponent, Fixed, Number, Currency };
// FloatToStrF: precision is clamped to 1..15, digits to 0..4 for exponents and 0..18 for
// decimals.
std::string floatToStrF(double x, FloatFormat format, int precision, int digits);
// FormatFloat with a picture: 0 # . , E+00 E-00 '...' "..." and up to three ; sections.
std::string formatFloat(std::string_view picture, double x);

}  // namespace morvanta::ds::fmt
