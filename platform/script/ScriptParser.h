// Parser of the script language: recursive descent with one function per grammar rule,
// stopping at the first syntax error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/script/ScriptAst.h"
#include "platform/script/ScriptLexer.h"

namespace morvanta::ds {

// Bounds the depth of every tree the parser builds, so that later stages may recurse over it
// on a 4 MiB thread. Each of these adds one level for what it encloses: a statement, a
// routine, a type definition, an expression (also one in parentheses), a unary operator, and
// each further binary operator or selector (".x", "[i]", "(args)") in a chain.
constexpr int kMaxNestingDepth = 256;

struct ParseResult {
  ParseResult() = default;
  ParseResult(ParseResult&&) = default;
  // The old tree goes before the memory it lives in (member-wise assignment would free the
  // arena first).
  ParseResult& operator=(ParseResult&& other) noexcept {
    program.reset();
    arena = std::move(other.arena);
    program = std::move(other.program);
    messages = std::move(other.messages);
    files = std::move(other.files);
    return *this;
  }

  std::unique_ptr<NodeArena> arena;  // the nodes' memory; declared first, freed last
  NodePtr<Program> program;          // null when there is an error
  std::vector<Message> messages;     // hints, then at most one error
  std::vector<std::string> files;    // file name table of the positions; [0] is the script
  bool ok() const { return program != nullptr; }
};

ParseResult parseScript(std::string_view source, const IncludeResolver& resolver = {});

}  // namespace morvanta::ds
