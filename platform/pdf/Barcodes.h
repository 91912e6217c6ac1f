// EAN-13 and Code 39: check characters, module strings and SVG markup.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvanta {

// The check character of s for "ean13" or "code39" (the type compared with
// case). EConvertError for a non-digit in EAN-13 data; Exception
// "Недопустимый символ в code39" or "Неподдерживаемый тип штрихкода " + type.
std::string BarcodeChecksum(std::string_view s, std::string_view type);

// The 95 modules ('1' a bar) of a 13-digit EAN-13 code. EConvertError for a
// non-digit.
std::string Ean13Modules(std::string_view digits);
// Module number i (1 to 95) belongs to a guard pattern.
bool IsEan13GuardModule(int i);

// SVG markup (lengths in millimetres) of an "ean13" or "code39" symbol in
// the rectangle; "code128" and "qr" give an empty group. Exceptions with the
// texts of the length, character and type rules.
std::string BuildBarcodeSvg(double x, double y, double width, double height, std::string_view type,
                            std::string_view barcode, std::string_view rightText);

}  // namespace morvanta
