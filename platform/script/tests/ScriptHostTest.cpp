// Host functions registered as a unit, the compile-and-run API with globals, and exceptions
// crossing between handlers and scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/script/ScriptEngine.h"

namespace morvanta::ds {
namespace {

using T = BaseType;

// A named host exception carrying data the caller needs back after the trip through a script.
class StatusError : public Exception {
 public:
  StatusError(std::string message, int code) : Exception(std::move(message)), code(code) {}
  const char* ClassName() const noexcept override { return "EStatusError"; }
  int code;
};
class HostRangeError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERangeError"; }
};

std::atomic<bool> gStop{false};

std::shared_ptr<const UnitModel> testUnit() {
  static const std::shared_ptr<const UnitModel> model = [] {
    UnitBuilder u("TestLib");
    u.function("SplitCell")
        .param("Ref", T::String)
        .varParam("Row", T::Integer)
        .varParam("Col", T::String)
        .returns(T::Boolean)
        .handler([](CallInfo& c) {
          std::string ref = c.str(0);
          if (ref.size() < 2) return c.result(false);
          c.setVar(1, static_cast<int64_t>(std::stoll(ref.substr(1))));
          c.setVar(2, ref.substr(0, 1) + "ж");
          c.result(true);
        });
    // False registered on a String and an Integer parameter: they mean '' and 0.
    u.function("Describe")
        .param("Name", T::String)
        .param("Prefix", T::String, false)
        .param("Count", T::Integer, false)
        .param("Scale", T::Float, 1.5)
        .returns(T::String)
        .handler([](CallInfo& c) {
          c.result("[" + c.str(1) + "|" + std::to_string(c.integer(2)) + "|" + c.str(3) + "|" +
                   (c.given(1) ? "given" : "default") + "] " + c.str(0));
        });
    u.function("Fail")
        .param("Message", T::String)
        .param("Code", T::Integer, int64_t{0})
        .handler([](CallInfo& c) { throw StatusError(c.str(0), static_cast<int>(c.integer(1))); });
    u.function("FailRange").handler([](CallInfo&) { throw HostRangeError("host range"); });
    u.function("Stop").handler([](CallInfo&) {
      gStop = true;
      throw ScriptAbort("Script stopped: server is stopping");
    });
    u.function("Twice").param("V", T::Variant).returns(T::Variant).handler([](CallInfo& c) {
      if (c.arg(0).kind == T::String)
        c.result(c.str(0) + c.str(0));
      else
        c.result(c.number(0) * 2);
    });
    u.function("AsInt").param("V", T::Variant).returns(T::Integer).handler([](CallInfo& c) {
      c.result(c.integer(0));
    });
    u.function("Utf16Len").param("S", T::String).returns(T::Integer).handler([](CallInfo& c) {
      c.result(static_cast<int64_t>(c.str16(0).size()));
    });
    u.function("EchoUtf8").param("S", T::String).returns(T::String).handler([](CallInfo& c) {
      c.result(c.str(0));
    });
    // Hides the built-in of the same name.
    u.function("IntToStr").param("V", T::Integer).returns(T::String).handler([](CallInfo& c) {
      c.result("#" + std::to_string(c.integer(0)));
    });
    return std::move(u).build();
  }();
  return model;
}

CompileResult compileWith(const std::string& body, const std::string& prologue = "") {
  CompileOptions opt;
  opt.units = {testUnit()};
  opt.prologue = prologue;
  return compileScript(body, opt);
}

std::string messagesOf(const CompileResult& c) {
  std::string all;
  for (auto& m : c.messages) all += (all.empty() ? "" : "\n") + m.text();
  return all;
}

struct Outcome {
  std::string output;
  RunResult run;
};
Outcome run(const std::string& body) {
  CompileResult c = compileWith(body);
  EXPECT_TRUE(c.ok()) << messagesOf(c);
  Outcome o;
  if (c.ok()) o.run = runProgram(*c.program, [&](std::u16string_view s) { o.output += toUtf8(s); });
  return o;
}

TEST(ScriptHost, FunctionsWithVarParametersDefaultsAndConversions) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"var r: Integer; var c: String; PrintLn(SplitCell('B12', r, c)); PrintLn(r); PrintLn(c)",
       "True\n12\nBж\n"},
      {"var r := 7; var c := 'x'; PrintLn(SplitCell('', r, c)); PrintLn(r); PrintLn(c)",
       "False\n7\nx\n"},
      // var arguments may be array elements and record fields
      {"var a: array of Integer; a.Add(0); var s: array[1..2] of String;"
       " SplitCell('C5', a[0], s[2]); PrintLn(a[0]); PrintLn(s[2])",
       "5\nCж\n"},
      {"PrintLn(Describe('n'))", "[|0|1.5|default] n\n"},
      {"PrintLn(Describe('n', 'p', 3, 2))", "[p|3|2|given] n\n"},
      {"PrintLn(Twice('ab')); PrintLn(Twice(21)); PrintLn(Twice(1.25))", "abab\n42\n2.5\n"},
      {"PrintLn(AsInt('  $1F ')); PrintLn(AsInt(2.5)); PrintLn(AsInt(True))", "31\n2\n1\n"},
      {"PrintLn(Utf16Len('ёж😀')); PrintLn(EchoUtf8('Привет 😀'))", "4\nПривет 😀\n"},
      {"PrintLn(IntToStr(5)); PrintLn(inttostr(6))", "#5\n#6\n"},
  };
  for (auto& c : cases) {
    Outcome o = run(c.body);
    EXPECT_TRUE(o.run.ok) << c.body << " -> " << o.run.errorText;
    EXPECT_EQ(o.output, c.expected) << c.body;
  }
  // A lone surrogate reaches the host as U+FFFD.
  Outcome lone = run("PrintLn(EchoUtf8(Chr($D800) + 'a'))");
  EXPECT_EQ(lone.output,
            "\xEF\xBF\xBD"
            "a\n");
}

TEST(ScriptHost, CallsAreCheckedAtCompileTime) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"Describe()", "Error: \"Describe\" expects 1 to 4 arguments, 0 given [line 1, column 1]"},
      {"var c: String; SplitCell('A1', 5, c)",
       "Error: Argument 2 of \"SplitCell\" must be a variable [line 1, column 32]"},
      {"var r: Float; var c: String; SplitCell('A1', r, c)",
       "Error: Incompatible types: \"Integer\" and \"Float\" [line 1, column 46]"},
      {"var s: String := Describe(1);",
       "Error: Incompatible types: \"String\" and \"Integer\" [line 1, column 27]"},
  };
  for (auto& c : cases) {
    CompileResult r = compileWith(c.body);
    EXPECT_FALSE(r.ok()) << c.body;
    ASSERT_FALSE(r.messages.empty()) << c.body;
    EXPECT_EQ(r.messages[0].text(), c.message) << c.body;
  }
  // Without the unit its names are unknown.
  CompileResult plain = compileScript("Describe('x')");
  ASSERT_FALSE(plain.messages.empty());
  EXPECT_EQ(plain.messages[0].text(), "Error: Unknown name \"Describe\" [line 1, column 1]");
}

TEST(ScriptHost, HostExceptionsAreCaughtByClassAndKeepTheOriginal) {
  Outcome caught = run(
      "try Fail('Нет связи', 7) except on E: Exception do PrintLn(E.ClassName + ': ' + E.Message) "
      "end;"
      "try FailRange except on E: ERangeError do PrintLn('range: ' + E.Message) end;"
      "try AsInt('x1') except on E: EConvertError do PrintLn(E.Message) end");
  EXPECT_TRUE(caught.run.ok) << caught.run.errorText;
  EXPECT_EQ(caught.output,
            "Exception: Нет связи\nrange: host range\n'x1' is not a valid integer value\n");

  auto uncaught = [](const std::string& body) -> std::exception_ptr {
    CompileResult c = compileWith(body);
    EXPECT_TRUE(c.ok()) << messagesOf(c);
    Execution ex(*c.program->code, [](std::u16string_view) {});
    try {
      ex.call("DoIt");
    } catch (const ScriptError& e) {
      EXPECT_EQ(std::string(e.what()), e.message()) << "no position on a host message";
      return e.original();
    }
    ADD_FAILURE() << "no error: " << body;
    return nullptr;
  };
  for (const char* body : {"Fail('gone', 42)", "try Fail('gone', 42) except raise; end",
                           "try Fail('gone', 42) except on E: Exception do raise E; end",
                           "try Fail('gone', 42) finally PrintLn('f') end"}) {
    std::exception_ptr original = uncaught(body);
    ASSERT_TRUE(original) << body;
    try {
      std::rethrow_exception(original);
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code, 42) << body;
      EXPECT_STREQ(e.what(), "gone") << body;
    } catch (...) {
      ADD_FAILURE() << "another type: " << body;
    }
  }
  // A script that changes the message owns the exception: no original.
  EXPECT_FALSE(
      uncaught("try Fail('gone') except on E: Exception do begin E.Message := 'mine';"
               " raise; end end"));
  EXPECT_FALSE(uncaught("raise Exception.Create('script')"));
}

TEST(ScriptHost, AStopPassesScriptHandlersAndRunsFinally) {
  CompileResult c = compileWith(
      "try try Stop except PrintLn('caught') end finally PrintLn('finally') end; PrintLn('after')");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  std::string out;
  Execution ex(*c.program->code, [&](std::u16string_view s) { out += toUtf8(s); });
  bool stopped = false;
  try {
    try {
      ex.call("DoIt");
    } catch (const ScriptAbort&) {
      throw;  // the rule for host code that catches everything
    } catch (...) {
      ADD_FAILURE() << "swallowed";
    }
  } catch (const ScriptAbort& a) {
    stopped = true;
    EXPECT_STREQ(a.what(), "Script stopped: server is stopping");
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(out, "finally\n");
}

TEST(ScriptHost, GlobalsAreSetBeforeTheRunAndReadAfter) {
  CompileResult c = compileWith(
      "ContentType := ContentType + '; charset=utf-8'; LastTimemark := LastAction + 1;"
      " Hits := Hits * 2; Flag := not Flag",
      "var ContentType: String; var LastAction: Float; var LastTimemark: Float;"
      " var Hits: Integer = 21; var Flag: Boolean; ");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  EXPECT_EQ(messagesOf(c), "");
  Execution ex(*c.program->code, [](std::u16string_view) {});
  ex.setString("contenttype", "text/плain");
  ex.setFloat("LastAction", 45413.5);
  ex.setBoolean("FLAG", true);
  EXPECT_EQ(ex.getInteger("Hits"), 21) << "initial values run before the host's";
  ex.call("DoIt");
  EXPECT_EQ(ex.getString("ContentType"), "text/плain; charset=utf-8");
  EXPECT_EQ(ex.getFloat("LastTimemark"), 45414.5);
  EXPECT_EQ(ex.getInteger("Hits"), 42);
  EXPECT_FALSE(ex.getBoolean("Flag"));
  EXPECT_THROW(ex.setInteger("Nope", 1), std::logic_error);
  EXPECT_THROW(ex.setInteger("ContentType", 1), std::logic_error);
  EXPECT_THROW((void)ex.getString("Hits"), std::logic_error);

  // Script lines are still counted from 1 after the prologue.
  CompileResult bad = compileWith("PrintLn(1);\nUnknownThing", "var A: Integer; ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.messages[0].text(), "Error: Unknown name \"UnknownThing\" [line 2, column 1]");
}

TEST(ScriptHost, BuildRefusesBadRegistrations) {
  auto refused = [](auto&& fill) {
    UnitBuilder u("Bad");
    fill(u);
    EXPECT_THROW((void)std::move(u).build(), std::logic_error);
  };
  auto noop = [](CallInfo&) {};
  refused([](UnitBuilder& u) { u.function("F"); });  // no handler
  refused([&](UnitBuilder& u) {
    u.function("F").handler(noop);
    u.function("f").handler(noop);
  });
  refused([&](UnitBuilder& u) { u.function("F").param("A", T::Integer, "text").handler(noop); });
  refused([&](UnitBuilder& u) {
    u.function("F").param("A", T::Integer, int64_t{1}).param("B", T::Integer).handler(noop);
  });
  refused([&](UnitBuilder& u) {
    u.function("F").param("A", T::Integer).param("a", T::String).handler(noop);
  });
  refused([&](UnitBuilder& u) { u.function("F").param("A", T::Array).handler(noop); });
}

}  // namespace
}  // namespace morvanta::ds
