// The style table of a workbook: number formats, fonts, fills, borders and
// the cell formats (xf records) that combine them. A cell's format index is
// its position in the cell-format list. Records read from a file keep their
// XML as written and go back unchanged unless replaced; added formats reuse
// an equal record where one exists. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

// A colour as a spreadsheet file stores it: none (absent), automatic,
// an explicit ARGB value, an index into the palette or a theme colour.
struct SheetColor {
  enum class Kind : uint8_t { None, Auto, Rgb, Indexed, Theme };
  Kind kind = Kind::None;
  uint32_t argb = 0;  // Rgb
  int index = 0;      // Indexed, Theme
  double tint = 0;
  bool operator==(const SheetColor&) const = default;

  static SheetColor Rgb(uint32_t argb) { return {Kind::Rgb, argb, 0, 0}; }
};

struct SheetFont {
  std::string name = "Calibri";
  int size20 = 220;    // twentieths of a point
  uint16_t style = 0;  // 1 bold, 2 italic, 4 strikeout, 8 superscript, 16 subscript,
                       // 32 outline, 64 shadow, 128 condense, 256 extend
  SheetColor color;
  std::string underline;  // the "u" value; empty for none
  int family = -1;        // -1: absent
  int charset = -1;
  std::string scheme;
  bool operator==(const SheetFont&) const = default;
};

// Fill pattern codes: 0 automatic, 1 none, 2 solid, 3..19 the hatch and
// grey patterns, 20 gradient.
struct SheetFill {
  int pattern = 1;
  SheetColor fg;  // the pattern's colour (a solid fill's cell colour)
  SheetColor bg;
  std::string gradientXml;  // the whole <fill> of a gradient, as read
  bool operator==(const SheetFill&) const = default;
};

// Border style codes: 0 none, 1 thin ... 13 slanted dash dot.
struct SheetBorderLine {
  int style = 0;
  SheetColor color;
  bool operator==(const SheetBorderLine&) const = default;
};

struct SheetBorder {
  SheetBorderLine left, right, top, bottom;
  std::string extraXml;    // diagonal and other children, as read
  std::string extraAttrs;  // diagonalUp, diagonalDown and the like, as read
  bool operator==(const SheetBorder&) const = default;
};

// One cell format, flattened: what a format object of the script library
// holds a copy of.
struct CellFormat {
  std::string format = "General";  // number format text
  SheetFont font;
  SheetFill fill;
  SheetBorder border;
  int hAlign = 0;  // 0 general, 1 left, 2 center, 3 right, 4 fill, 5 justify,
                   // 6 center across selection, 7 distributed
  int vAlign = 2;  // 0 top, 1 center, 2 bottom, 3 justify, 4 distributed
  bool wrap = false;
  uint8_t rotation = 0;  // 0..90 up, 91..180 down, 255 vertical
  int indent = 0;
  bool shrinkToFit = false;
  std::string protectionXml;  // <protection .../> as read
  int xfId = 0;               // the cell style it is based on
  bool operator==(const CellFormat&) const = default;
};

class StyleTable {
 public:
  // A table with the one default format.
  StyleTable();
  // Reads styles.xml; ESheetError when it is malformed, refers to records
  // it does not hold or has a number format code longer than the spreadsheet
  // programs allow (Add and Set refuse such a code too).
  void Load(std::string_view xml);
  // The part to write: unchanged records as read, the others generated.
  std::string Save() const;

  int Count() const { return int(xfs_.size()); }
  // Format index must be in range (checked by the caller).
  CellFormat Get(int index) const;
  // The number format text of format `index` (in range).
  std::string NumberFormat(int index) const { return NumFmtCode(xfs_[size_t(index)].numFmtId); }
  // The number format that shows the values of format `index` (in range):
  // its text, but the process's short date for the built-in dates 14 and 22.
  // Built-in ids a file names without a code show with the standard codes
  // (currency and accounting 5-8 and 41-44 included); the East Asian ids
  // (27-36, 50-81) show as General.
  std::string DisplayFormat(int index) const;
  // The index of an equal format, else the index of a new one.
  int Add(const CellFormat& format);
  void Set(int index, const CellFormat& format);
  // Index of the built-in number format of that text, else -1.
  static int BuiltInNumFmt(std::string_view code);

 private:
  struct Xf {
    int numFmtId = 0, fontId = 0, fillId = 0, borderId = 0;
    int hAlign = 0, vAlign = 2, indent = 0;
    bool wrap = false, shrink = false;
    uint8_t rotation = 0;
    std::string protectionXml;
    int xfId = 0;
    std::string raw;  // as read; empty once changed
  };
  template <class T>
  struct Rec {
    T value;
    std::string raw;  // as read; empty for an added record
  };
  template <class T>
  static int FindOrAdd(std::vector<Rec<T>>& list, const T& value);
  int FindOrAddNumFmt(const std::string& code);
  std::string NumFmtCode(int id) const;
  Xf MakeXf(const CellFormat& f);

  std::string xml_;  // the part as read; the sections below are spliced in
  std::vector<std::pair<int, std::string>> numFmts_;  // custom id and code
  std::vector<Rec<SheetFont>> fonts_;
  std::vector<Rec<SheetFill>> fills_;
  std::vector<Rec<SheetBorder>> borders_;
  std::vector<Xf> xfs_;
  bool numFmtsChanged_ = false;
};

}  // namespace morvanta
