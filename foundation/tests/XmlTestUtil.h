// Helpers shared by the XML tests: trees and errors as short comparable text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "platform/rtl/Streams.h"

namespace morvanta::xmltest {

// Control bytes and backslashes made visible; UTF-8 stays readable unless
// allBytes asks for every byte from 0x80 up as well.
inline std::string Esc(std::string_view s, bool allBytes = false) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (allBytes && c >= 0x80)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A division hook for a TXmlWriter over out: the finished part goes to
// parts and the writer starts a new document.
inline auto SplitInto(TStringStream& out, std::vector<std::string>& parts) {
  return [&out, &parts](TXmlCustomWriter& w) {
    w.Finish();
    parts.push_back(out.DataString());
    out.Clear();
    w.SetDeclarationWritten(false);
    w.SetDepth(0);
    static_cast<TXmlWriter&>(w).StartXml();
  };
}

// The tree as one line: name[attr=value,...]="value"{child;child}.
inline std::string Dump(const TXmlNode& n) {
  std::string out(n.Name());
  if (n.AttributeCount() > 0) {
    out += '[';
    for (int i = 0; i < n.AttributeCount(); ++i) {
      if (i > 0) out += ',';
      out += std::string(n.GetAttributeName(i)) + "=" + Esc(n.GetAttributeValue(i));
    }
    out += ']';
  }
  if (!n.Value().empty()) out += "=\"" + Esc(n.Value()) + "\"";
  if (n.ChildCount() > 0) {
    out += '{';
    for (int i = 0; i < n.ChildCount(); ++i) {
      if (i > 0) out += ';';
      out += Dump(*n.GetChild(i));
    }
    out += '}';
  }
  return out;
}

// "Class: message" of what f throws, "" when it throws nothing.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  } catch (const std::exception& e) {
    return std::string("foreign: ") + e.what();
  }
  return "";
}

}  // namespace morvanta::xmltest
