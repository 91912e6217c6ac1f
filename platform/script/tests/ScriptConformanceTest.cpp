// Conformance of the whole engine: hand-written tables, case groups, hostile inputs, shared
// programs across threads and the call-depth boundary on a worker-sized stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/script/ScriptEngine.h"
#include "platform/script/tests/ScriptTestLib.h"

namespace morvanta::ds {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  bool compiled = false;
  std::string messages;  // one per line
  std::string output;
  RunResult run;
};

Outcome compileAndRun(std::string_view body, const IncludeResolver& includes = {}) {
  Outcome o;
  CompileResult c = testlib::compileInFrame(body, includes);
  for (auto& m : c.messages) o.messages += m.text() + "\n";
  o.compiled = c.ok();
  if (!c.ok()) return o;
  o.run = testlib::runInFrame(*c.program, [&](std::u16string_view s) { o.output += toUtf8(s); });
  EXPECT_EQ(testlib::liveObjects(), 0) << "an object outlived its run";
  return o;
}

// ---- tables ----

struct Row {
  int line = 0;
  std::vector<std::string> cells;
};

// A cell spells a line break as \n (and CR, tab as \r, \t); other backslashes are kept.
std::string unescape(std::string_view cell) {
  std::string out;
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 1 < cell.size()) {
      char next = cell[i + 1];
      if (next == 'n' || next == 'r' || next == 't') {
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
        ++i;
        continue;
      }
    }
    out += cell[i];
  }
  return out;
}

std::vector<Row> readTable(const std::string& name, size_t columns) {
  std::ifstream in(fs::path(MORVANTA_SCRIPT_TABLES) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::vector<Row> rows;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Row row{number, {}};
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      row.cells.push_back(unescape(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    EXPECT_EQ(row.cells.size(), columns) << name << ":" << number << " is malformed";
    if (row.cells.size() == columns) rows.push_back(std::move(row));
  }
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

std::string where(const std::string& table, const Row& row) {
  return table + ":" + std::to_string(row.line) + ": " + row.cells[0];
}

TEST(ScriptConformance, ExpressionTable) {
  for (const Row& row : readTable("expr.tsv", 2)) {
    SCOPED_TRACE(where("expr.tsv", row));
    // A cell holding ";" is a whole body whose output is given; otherwise one printed expression.
    bool body = row.cells[0].find(';') != std::string::npos;
    Outcome o = compileAndRun(body ? row.cells[0] : "PrintLn(" + row.cells[0] + ");");
    EXPECT_EQ(o.messages, "");
    if (!o.compiled) continue;
    EXPECT_TRUE(o.run.ok) << o.run.errorText;
    EXPECT_EQ(o.output, body ? row.cells[1] : row.cells[1] + "\n");
  }
}

TEST(ScriptConformance, CompileMessageTable) {
  for (const Row& row : readTable("compile-errors.tsv", 2)) {
    SCOPED_TRACE(where("compile-errors.tsv", row));
    CompileResult c = testlib::compileInFrame(row.cells[0]);
    ASSERT_FALSE(c.messages.empty());
    EXPECT_EQ(c.messages[0].text(), row.cells[1]);
    // Any error refuses the program; hints and warnings alone do not.
    bool error = std::any_of(c.messages.begin(), c.messages.end(),
                             [](const Message& m) { return m.kind == Message::Kind::Error; });
    EXPECT_EQ(c.ok(), !error);
  }
}

TEST(ScriptConformance, RuntimeErrorTable) {
  for (const Row& row : readTable("runtime-errors.tsv", 3)) {
    SCOPED_TRACE(where("runtime-errors.tsv", row));
    Outcome o = compileAndRun(row.cells[0]);
    EXPECT_EQ(o.messages, "");
    if (!o.compiled) continue;
    EXPECT_FALSE(o.run.ok);
    EXPECT_EQ(o.run.errorClass, row.cells[1]);
    EXPECT_EQ(o.run.errorMessage, row.cells[2]);
  }
}

// ---- case files ----

using testlib::CaseFile;

std::vector<CaseFile> loadCases() {
  return testlib::loadCases(MORVANTA_SCRIPT_CASES);
}

// ---- robustness ----

// Rough tokens, each carrying the blanks before it, so rejoining keeps the line structure.
std::vector<std::string> roughTokens(const std::string& s) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
    if (i == s.size()) {
      tokens.push_back(s.substr(start));
      break;
    }
    auto word = [](unsigned char ch) { return ch >= 0x80 || ch == '_' || std::isalnum(ch); };
    if (word(static_cast<unsigned char>(s[i]))) {
      while (i < s.size() && word(static_cast<unsigned char>(s[i]))) ++i;
    } else if (s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'' && s[i] != '\n') ++i;
      if (i < s.size()) ++i;
    } else {
      ++i;
    }
    tokens.push_back(s.substr(start, i - start));
  }
  return tokens;
}

std::string mutate(std::vector<std::string> tokens, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && tokens.size() > 1; ++e) {
    size_t at = rng() % tokens.size();
    switch (rng() % 5) {
      case 0:
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 1:
        std::swap(tokens[at], tokens[rng() % tokens.size()]);
        break;
      case 2: {
        std::string twin = tokens[at];
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), std::move(twin));
        break;
      }
      case 3:
        tokens.resize(at + 1);
        break;
      default: {  // cut inside a token: splits literals, comments and UTF-8 sequences
        std::string text;
        for (auto& t : tokens) text += t;
        return text.substr(0, rng() % (text.size() + 1));
      }
    }
  }
  std::string text;
  for (auto& t : tokens) text += t;
  return text;
}

bool hasError(const CompileResult& c) {
  return std::any_of(c.messages.begin(), c.messages.end(),
                     [](const Message& m) { return m.kind == Message::Kind::Error; });
}

TEST(ScriptConformance, MutatedCaseFilesCompileOrFailWithAnError) {
  std::vector<CaseFile> cases = loadCases();
  std::vector<std::vector<std::string>> sources;
  for (const CaseFile& c : cases) sources.push_back(roughTokens(c.source));
  ASSERT_FALSE(sources.empty());
  std::mt19937_64 rng(20261217);
  const std::atomic<bool> stopAtOnce{true};
  int failures = 0;
  for (int i = 0; i < 5000; ++i) {
    size_t pick = static_cast<size_t>(i) % sources.size();
    std::string text = mutate(sources[pick], rng);
    CompileResult c;
    try {
      c = testlib::compileInFrame(text, cases[pick].includes());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "mutation " << i << " threw " << e.what() << "\n" << text;
      if (++failures > 5) break;
      continue;
    }
    if (!c.ok() && !hasError(c)) {
      ADD_FAILURE() << "mutation " << i << " failed without an error message\n" << text;
      if (++failures > 5) break;
    }
    if (!c.ok()) continue;
    // What compiles must also run to an end: a result, a script error or the stop flag, which
    // is raised from the start so endless loops end at the first check.
    try {
      testlib::runInFrame(
          *c.program, [](std::u16string_view) {}, RunLimits{&stopAtOnce, {}});
    } catch (const ScriptAbort&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "mutation " << i << " ran into " << e.what() << "\n" << text;
      if (++failures > 5) break;
    }
    if (testlib::liveObjects() != 0) {
      ADD_FAILURE() << "mutation " << i << " left native objects alive\n" << text;
      if (++failures > 5) break;
    }
  }
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string firstMessage(const CompileResult& c) {
  return c.messages.empty() ? std::string() : c.messages[0].text();
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Hostile inputs run in a child process, so a crash fails one test instead of the binary.
void expectSurvives(const std::function<std::string()>& check) {
  EXPECT_EXIT(
      {
        std::string problem = check();
        if (!problem.empty()) std::cerr << problem;
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ScriptConformance, DeepNestingIsRefusedWithTheLimit) {
  const size_t n = 100000;
  const std::string bodies[] = {
      "PrintLn(" + repeat("(", n) + "1" + repeat(")", n) + ");",
      repeat("begin ", n) + repeat("end; ", n),
      repeat("if True then ", n) + "PrintLn(1);",
      // Other recursive forms: deep enough to prove the limit applies, cheap enough to lex.
      "PrintLn(" + repeat("-", n / 10) + "1);",
      "PrintLn(" + repeat("not ", n / 10) + "True);",
      "PrintLn(" + repeat("Succ(", n / 10) + "1" + repeat(")", n / 10) + ");",
      repeat("while True do ", n / 10) + "Break;",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    expectSurvives([&] {
      CompileResult c = compileScript(body);
      std::string first = firstMessage(c);
      if (c.ok() || !startsWith(first, "Error: Nesting deeper than 256 levels [line 1, column "))
        return "unexpected: " + first;
      return std::string();
    });
  }
  // Types nest too; whatever the verdict, it must be a verdict.
  expectSurvives([&] {
    CompileResult c = compileScript("var a: " + repeat("array of ", n / 10) + "Integer;");
    return c.ok() || hasError(c) ? std::string() : "no error message";
  });
}

TEST(ScriptConformance, LongLinesAreOrdinaryText) {
  const size_t mb = 1 << 20;
  expectSurvives([&] {
    Outcome o = compileAndRun("var s := '" + repeat("a", mb) + "'; PrintLn(Length(s));");
    return o.output == std::to_string(mb) + "\n" ? std::string() : o.messages + o.output;
  });
  // Many statements on one line: a sequence is no nesting.
  const size_t steps = 8192;
  expectSurvives([&] {
    Outcome o = compileAndRun("var n := 0; " + repeat("n += 1; ", steps) + "PrintLn(n);");
    return o.output == std::to_string(steps) + "\n" ? std::string()
                                                    : o.messages + o.output + o.run.errorText;
  });
}

TEST(ScriptConformance, OddBytesInTheSource) {
  using namespace std::string_literals;
  // NUL is a blank between tokens and an ordinary unit inside a literal.
  Outcome blanks = compileAndRun("PrintLn(1);\0PrintLn(2);"s);
  EXPECT_EQ(blanks.messages, "");
  EXPECT_EQ(blanks.output, "1\n2\n");
  Outcome inLiteral = compileAndRun("var s := 'a\0b'; PrintLn(Length(s));"s);
  EXPECT_EQ(inLiteral.messages, "");
  EXPECT_EQ(inLiteral.output, "3\n");

  // Invalid UTF-8 and surrogates encoded in UTF-8: any verdict, but a verdict with a reason.
  const std::string odd[] = {
      "PrintLn(1); \xff\xfe",     "var s := '\xc3'; PrintLn(s);",
      "PrintLn('\xed\xa0\x80');", "var \xed\xa0\x80 := 1;",
      "PrintLn(1);\xe2\x82",      "PrintLn('\xf4\x90\x80\x80');",
      "PrintLn(\xc0\xaf);",       "Print\0Ln(1);"s,
  };
  for (const std::string& body : odd) {
    SCOPED_TRACE(body);
    expectSurvives([&] {
      Outcome o = compileAndRun(body);
      return o.compiled || o.messages.find("Error: ") != std::string::npos ? std::string()
                                                                           : "no error message";
    });
  }

  // Lone surrogates made by code are kept as units; leaving the engine they become U+FFFD.
  Outcome lone = compileAndRun(
      "var s := #$D800; PrintLn(Length(s)); PrintLn(s); PrintLn('a' + #$DE00 + s + 'b');");
  EXPECT_EQ(lone.messages, "");
  EXPECT_EQ(lone.output,
            "1\n\xef\xbf\xbd\na\xef\xbf\xbd\xef\xbf\xbd"
            "b\n");
}

// ---- concurrency ----

TEST(ScriptConformance, SharedProgramsGiveTheSameOutputOnEveryThread) {
  struct Shared {
    std::string name;
    std::shared_ptr<const CompiledProgram> program;
    std::string output;
  };
  std::vector<Shared> programs;
  for (const CaseFile& c : loadCases()) {
    if (c.head != "expect") continue;
    CompileResult compiled = testlib::compileInFrame(c.source, c.includes());
    if (!compiled.ok()) continue;  // the case tests report it
    Shared s{c.path.filename().string(), compiled.program, ""};
    auto sink = [&](std::u16string_view t) { s.output += toUtf8(t); };
    if (!testlib::runInFrame(*s.program, sink).ok) continue;
    programs.push_back(std::move(s));
  }
  ASSERT_GE(programs.size(), 2u);

  constexpr int kThreads = 8;
  constexpr int kRuns = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::string> firstMismatch(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        const Shared& s = programs[static_cast<size_t>(t + r) % programs.size()];
        std::string out;
        testlib::runInFrame(*s.program, [&](std::u16string_view text) { out += toUtf8(text); });
        if (out == s.output) continue;
        ++mismatches;
        if (firstMismatch[t].empty()) firstMismatch[t] = s.name + ":\n" + out;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (auto& m : firstMismatch)
    if (!m.empty()) ADD_FAILURE() << m;
}

// ---- limits ----

// Release builds only: sanitizer and debug frames are larger, and the headroom guard stops first.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
// Runs `job` on a thread with the 4 MiB stack that worker threads get.
void onWorkerStack(const std::function<void()>& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4 * 1024 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&job)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// DoIt is one of the 1000 levels: D(998) makes 999 more calls, D(999) one too many. The limit
// error unwinds the count, so the same run and the next run on the thread still reach 1000.
TEST(ScriptConformance, ThousandLevelsFitOnAWorkerStack) {
  const std::string depth =
      "function D(n: Integer): Integer; begin if n = 0 then Result := 0 else Result := D(n - 1) + "
      "1 end;\n";
  Outcome fits, over, after;
  onWorkerStack([&] {
    fits = compileAndRun(depth + "PrintLn(D(998));");
    over = compileAndRun(depth +
                         "try D(999) except on E: EStackOverflow do PrintLn(E.Message) end;\n"
                         "PrintLn(D(998));\nD(999);");
    after = compileAndRun(depth + "PrintLn(D(998));");
  });
  EXPECT_TRUE(fits.run.ok) << fits.run.errorText;
  EXPECT_EQ(fits.output, "998\n");
  EXPECT_EQ(over.output, "Call depth limit of 1000 reached\n998\n");
  EXPECT_EQ(over.run.errorClass, "EStackOverflow");
  EXPECT_EQ(over.run.errorMessage, "Call depth limit of 1000 reached");
  EXPECT_TRUE(after.run.ok) << after.run.errorText;
  EXPECT_EQ(after.output, "998\n");
}
#endif

}  // namespace
}  // namespace morvanta::ds
