// The TrueType font cache: fontconfig names the folders, FreeType reads each
// face's names, style and advance widths.
#include "platform/pdf/FontCache.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <tuple>

#include "platform/rtl/TextUtils.h"

namespace morvanta {

namespace {

// FreeType objects are not thread-safe: the one library handle and every
// face made from it are used under this lock only.
std::mutex& FreeTypeLock() {
  static std::mutex lock;
  return lock;
}

// Requires: FreeTypeLock held.
FT_Library FreeTypeLibrary() {
  // If the start fails, the exception leaves the static unset and the next call tries again. Once
  // made, the handle is kept for the rest of the process.
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) throw EPdfError("FreeType could not be initialised");
    return lib;
  }();
  return library;
}

// Owns one open face. Declare it after the lock guard, so that it is destroyed first and
// FT_Done_Face still runs under the lock.
class FaceHandle {
 public:
  // Requires: FreeTypeLock held for the life of the handle.
  FaceHandle(const std::string& file, int index) {
    // A failed open is not an exception here: get() returns nullptr and the caller decides, with
    // LoadMetrics throwing and AddFolders passing on.
    if (FT_New_Face(FreeTypeLibrary(), file.c_str(), index, &face_) != 0) face_ = nullptr;
  }
  ~FaceHandle() {
    if (face_) FT_Done_Face(face_);
  }
  FaceHandle(const FaceHandle&) = delete;
  FaceHandle& operator=(const FaceHandle&) = delete;
  FT_Face get() const { return face_; }

 private:
  FT_Face face_ = nullptr;
};

bool HasTrueTypeOutlines(FT_Face face) {
  FT_ULong length = 0;
  // With no buffer and a length of 0, FreeType only reports the size of the table. Fonts with CFF
  // outlines have no glyf table and fail here.
  return FT_IS_SFNT(face) && FT_Load_Sfnt_Table(face, TTAG_glyf, 0, nullptr, &length) == 0 &&
         length > 0;
}

bool IsFontFileName(const std::filesystem::path& path) {
  std::string ext = LowerAscii(path.extension().string());
  return ext == ".ttf" || ext == ".ttc";
}

// How far a face is from the plain face of its style, so that "DejaVu Sans"
// regular finds Book before ExtraLight and Condensed.
int StyleDistance(const TFontCacheEntry& e) {
  // One width class weighs as much as 100 units of weight. Among regular faces, weight 400 and
  // class 5 give 0, weight 200 gives 200, and a condensed class 3 also gives 200.
  const int wantWeight = e.Bold() ? 700 : 400;
  return std::abs(e.Weight() - wantWeight) + 100 * std::abs(e.WidthClass() - 5);
}

TFontCache& ProcessCache() {
  static TFontCache cache;
  return cache;
}

}  // namespace

TFontCacheEntry::TFontCacheEntry(std::string fileName, int faceIndex, std::string familyName,
                                 std::string styleName, bool bold, bool italic, int weight,
                                 int widthClass)
    : fileName_(std::move(fileName)),
      faceIndex_(faceIndex),
      familyName_(std::move(familyName)),
      styleName_(std::move(styleName)),
      bold_(bold),
      italic_(italic),
      weight_(weight),
      widthClass_(widthClass) {}

// Takes FreeTypeLock itself, and that mutex is not recursive, so it must not be called, even
// through a width method, by code that already holds the lock.
const TFontCacheEntry::Metrics& TFontCacheEntry::LoadMetrics() const {
  std::call_once(metricsOnce_, [this] {
    // Filled in a local object and published at the end. When a step throws, metrics_ stays empty
    // and the once flag unset, so the next call tries again.
    auto m = std::make_unique<Metrics>();
    std::lock_guard<std::mutex> lock(FreeTypeLock());
    FaceHandle face(fileName_, faceIndex_);
    if (!face.get()) throw EPdfError("Cannot read font file " + fileName_);
    FT_Face f = face.get();
    if (FT_Select_Charmap(f, FT_ENCODING_UNICODE) != 0)
      throw EPdfError("Font file has no Unicode character map: " + fileName_);
    // The fallback also keeps TextWidth from dividing by zero.
    m->unitsPerEm = f->units_per_EM > 0 ? f->units_per_EM : 1000;
    // Defaults in proportion to the em for faces that leave these out.
    m->underline = {-m->unitsPerEm / 10, m->unitsPerEm / 20};
    m->strikeout = {m->unitsPerEm / 4, m->unitsPerEm / 20};
    if (f->underline_thickness > 0) m->underline = {f->underline_position, f->underline_thickness};
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
        os2 && os2->version != 0xFFFF && os2->yStrikeoutSize > 0)
      m->strikeout = {os2->yStrikeoutPosition + os2->yStrikeoutSize / 2, os2->yStrikeoutSize};
    FT_Fixed advance = 0;
    // Glyph 0 is the font's missing-glyph box. With FT_LOAD_NO_SCALE the advance is in font units,
    // not 16.16 pixels. If it cannot be read, missingAdvance stays 0.
    if (FT_Get_Advance(f, 0, FT_LOAD_NO_SCALE, &advance) == 0)
      m->missingAdvance = uint16_t(advance);
    // Every slot starts with the missing-glyph advance, so lookups below kLowCount need no test
    // for absence.
    m->low.assign(kLowCount, m->missingAdvance);
    FT_UInt glyph = 0;
    // FreeType reports the end of the character map by setting glyph to 0.
    for (FT_ULong cp = FT_Get_First_Char(f, &glyph); glyph != 0;
         cp = FT_Get_Next_Char(f, cp, &glyph)) {
      // The code point then keeps the missing-glyph advance, by its prefilled slot or by its
      // absence from the map.
      if (FT_Get_Advance(f, glyph, FT_LOAD_NO_SCALE, &advance) != 0) continue;
      if (cp < kLowCount)
        m->low[cp] = uint16_t(advance);
      else
        m->high.emplace(char32_t(cp), uint16_t(advance));
    }
    metrics_ = std::move(m);
  });
  return *metrics_;
}

int64_t TFontCacheEntry::AdvanceUnits(char32_t cp) const {
  const Metrics& m = LoadMetrics();
  if (cp < kLowCount) return m.low[cp];
  auto it = m.high.find(cp);
  return it == m.high.end() ? m.missingAdvance : it->second;
}

int64_t TFontCacheEntry::TextUnits(std::u32string_view text) const {
  // Fetched once for the whole text, so the loop does not pass through call_once for each
  // character.
  const Metrics& m = LoadMetrics();
  int64_t sum = 0;
  for (char32_t cp : text) {
    if (cp < kLowCount) {
      sum += m.low[cp];
    } else {
      auto it = m.high.find(cp);
      sum += it == m.high.end() ? m.missingAdvance : it->second;
    }
  }
  return sum;
}

int64_t TFontCacheEntry::TextUnits(std::string_view utf8) const {
  std::u32string cps;
  DecodeUtf8(utf8, cps);
  return TextUnits(cps);
}

int TFontCacheEntry::UnitsPerEm() const {
  return LoadMetrics().unitsPerEm;
}

TFontCacheEntry::TDecorationLine TFontCacheEntry::Underline() const {
  return LoadMetrics().underline;
}

TFontCacheEntry::TDecorationLine TFontCacheEntry::Strikeout() const {
  return LoadMetrics().strikeout;
}

double TFontCacheEntry::TextWidth(std::string_view utf8, double size) const {
  // Units over em times size is the width in points; 96 / 72 = 4/3 turns it into pixels. At 12
  // points, 1024 units of a 2048 em give 0.5 x 12 x 4/3 = 8.
  return double(TextUnits(utf8)) / UnitsPerEm() * size * 4.0 / 3.0;
}

void TFontCache::AddFolders(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  // A set of canonical paths, so a file reached through a link or through two nested folders is
  // opened once.
  std::set<std::string> files;
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      // An error in these calls costs at most this one file, because increment sets ec anew before
      // the loop tests it. An error while stepping ends the walk of this folder, and the next
      // folder follows.
      if (it->is_regular_file(ec) && IsFontFileName(it->path())) {
        fs::path canonical = fs::weakly_canonical(it->path(), ec);
        files.insert(ec ? it->path().string() : canonical.string());
      }
    }
  }
  // Files that already have entries are not read again, so repeated calls add no duplicates.
  for (const auto& e : entries_) files.erase(e->FileName());

  std::lock_guard<std::mutex> lock(FreeTypeLock());
  for (const std::string& file : files) {
    // The true number is known only after face 0 is open. A plain font stays at 1; a collection of
    // four raises it to 4 and the loop goes on to index 3.
    int faces = 1;
    for (int index = 0; index < faces; ++index) {
      FaceHandle face(file, index);
      FT_Face f = face.get();
      if (!f) break;
      faces = int(f->num_faces);
      if (!HasTrueTypeOutlines(f) || !f->family_name) continue;
      int weight = (f->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
      int widthClass = 5;
      // Weight and width class come from the OS/2 table when it has them; version 0xFFFF is
      // FreeType's mark for an absent table. The bold flag still comes from the style flags,
      // whatever the weight says.
      if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
          os2 && os2->version != 0xFFFF) {
        if (os2->usWeightClass > 0) weight = os2->usWeightClass;
        if (os2->usWidthClass > 0) widthClass = os2->usWidthClass;
      }
      // Entries are held by pointer because they can be neither copied nor moved, and so that
      // pointers returned by Find outlive growth and sorting of the vector.
      entries_.push_back(std::make_unique<TFontCacheEntry>(
          file, index, f->family_name, f->style_name ? f->style_name : "",
          (f->style_flags & FT_STYLE_FLAG_BOLD) != 0, (f->style_flags & FT_STYLE_FLAG_ITALIC) != 0,
          weight, widthClass));
    }
  }
  // Find returns the first match, so this order is what makes it choose the face nearest to
  // normal. File name and face index settle ties the same way on each run. FreeTypeLock is still
  // held here, so the comparison may use stored fields only, never metrics.
  std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return std::forward_as_tuple(a->FamilyName(), a->Bold(), a->Italic(), StyleDistance(*a),
                                 a->FileName(), a->FaceIndex()) <
           std::forward_as_tuple(b->FamilyName(), b->Bold(), b->Italic(), StyleDistance(*b),
                                 b->FileName(), b->FaceIndex());
  });
}

std::vector<std::string> TFontCache::FontconfigFolders() {
  std::vector<std::string> folders;
  // The configuration belongs to this function and is destroyed below; the folder names are copied
  // before their list is closed. Without a configuration the result is empty and the cache gets no
  // faces.
  FcConfig* config = FcInitLoadConfig();
  if (!config) return folders;
  if (FcStrList* list = FcConfigGetFontDirs(config)) {
    while (FcChar8* dir = FcStrListNext(list)) folders.emplace_back(reinterpret_cast<char*>(dir));
    FcStrListDone(list);
  }
  FcConfigDestroy(config);
  return folders;
}

const TFontCacheEntry* TFontCache::Find(std::string_view family, bool bold, bool italic) const {
  // Names are compared with case, and there is no fallback to another style: a family without an
  // italic face gives nullptr for italic.
  for (const auto& e : entries_)
    if (e->Bold() == bold && e->Italic() == italic && e->FamilyName() == family) return e.get();
  return nullptr;
}

void InitPdfFontCache() {
  static std::once_flag once;
  std::call_once(once, [] { ProcessCache().AddFolders(TFontCache::FontconfigFolders()); });
}

const TFontCache& PdfFontCache() {
  // Does not fill the cache: before InitPdfFontCache has run, it has no entries.
  return ProcessCache();
}

namespace {

// The code point of the well-formed sequence at s[i] and its length; false
// (length 1) for a byte that starts no well-formed sequence.
bool DecodeOne(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // Stays 1 on every failure, so a caller moves on by one byte and can pick up a valid character
  // right after a broken one.
  len = 1;
  if (c < 0x80) {
    cp = c;
    return true;
  }
  size_t need = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length. It exposes overlong forms: C0 80
    // decodes to 0, below 0x80, and is refused.
    need = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + need > s.size()) return false;
  for (size_t k = 1; k < need; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = need;
  return true;
}

}  // namespace

void DecodeUtf8(std::string_view s, std::u32string& out) {
  // A text never has more code points than bytes, so this is room enough.
  out.reserve(out.size() + s.size());
  char32_t cp = 0;
  size_t len = 0;
  // Each byte of a broken sequence gets its own U+FFFD: E2 82 41 gives two of them and then "A".
  for (size_t i = 0; i < s.size(); i += len) out.push_back(DecodeOne(s, i, cp, len) ? cp : 0xFFFD);
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  DecodeUtf8(text, out);
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80)
      out.push_back(char(cp));
    else
      AppendUtf8(out, cp);
  }
  return out;
}

std::string ValidUtf8(std::string_view text) {
  // Most texts are valid: check first, rebuild only when a byte is wrong.
  char32_t cp = 0;
  size_t len = 0;
  for (size_t i = 0; i < text.size(); i += len)
    if (!DecodeOne(text, i, cp, len)) return EncodeUtf8(DecodeUtf8(text));
  return std::string(text);
}

}  // namespace morvanta
