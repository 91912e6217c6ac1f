// Text templates with macros in double braces, filled from an XML data
// tree: values ("{{=path}}", with ":datescript"/":datefmt" date forms, "~"
// addresses and "&" dropdown fields), loop blocks ("{{@name}}...{{@@}}")
// and conditional blocks ("{{if cond}}...{{end if}}"). Used for RTF
// documents: inserted data values are RTF-escaped and never scanned for
// macros again. Stateless; any thread (the data tree is only read).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

class TXmlNode;

// Bounds of one expansion. Nested loops multiply their passes, so passes
// are counted whether they write anything or not.
struct TMacroLimits {
  uint64_t maxLoopPasses = 10'000'000;
  // Called every few thousand passes; raises to end the expansion (a stop
  // of the script run).
  std::function<void()> poll;
};

// The template with its macros expanded, root and current node being data.
// Exceptions (nothing of the partial result is returned):
// "Не удалось найти окончания макроблока", "Не найден путь к узлу данных: ",
// "Не удалось найти окончания макроблока for ", "... end if для ",
// "Неизвестное условие для if: ", "pdf.Macro: path ..., failed at ...",
// the dropdown messages, EConvertError for a date that does not parse, and
// the limit errors (result size, loop passes).
std::string ExpandMacros(std::string_view text, const TXmlNode* data,
                         const TMacroLimits& limits = {});
// What a script's RenderRtfDocument returns.
inline std::string RenderRtfDocument(std::string_view text, const TXmlNode* data,
                                     const TMacroLimits& limits = {}) {
  return ExpandMacros(text, data, limits);
}

// The node a path names: names separated by "." (or blanks), each the first
// direct child of that name; a leading "~" is dropped, a leading "/" starts
// at root, else at current. "pdf.Macro: path P, failed at N" when missing.
const TXmlNode* ResolveMacroNode(std::string_view path, const TXmlNode* current,
                                 const TXmlNode* root);
// The text value of a path as a condition sees it ("|" as "\line ").
std::string MacroValue(std::string_view path, const TXmlNode* current, const TXmlNode* root);
bool EvaluateMacroCondition(std::string_view condition, const TXmlNode* current,
                            const TXmlNode* root);

// "dd" + month name in the genitive + "yyyy" / "dd.mm.yyyy" of a date
// written "d.m.yyyy" or ISO "yyyy-mm-dd[...]"; EConvertError otherwise.
std::string FormatDateWords(std::string_view text);
std::string FormatDateDots(std::string_view text);
// An address of comma-separated parts with the repeated and empty ones
// dropped (see the algorithm), joined by ",".
std::string FormatAddress(std::string_view text);

// Splits a node path the way templates write it: "." separates names, so do
// blanks; quoted names may hold either.
std::vector<std::string> SplitNodePath(std::string_view path);
// The node a split path leads to from start (start itself for an empty
// path), or nullptr with failedAt set to the name that is missing.
const TXmlNode* WalkNodePath(const TXmlNode* start, std::string_view path, std::string& failedAt);

// The text in RTF: "\", "{" and "}" escaped, "|" as the line break "\line ",
// characters beyond ASCII as "\uN?" (UTF-16 units, signed).
std::string RtfEscape(std::string_view text);

}  // namespace morvanta
