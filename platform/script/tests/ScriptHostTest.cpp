// Host functions registered as a unit, the compile-and-run API with globals, and exceptions
// crossing between handlers and scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <stdexcept>

#include "platform/rtl/Clock.h"
#include "platform/script/ScriptEngine.h"
#include "platform/script/tests/ScriptTestLib.h"

namespace morvanta::ds {
namespace {

using T = BaseType;

using testlib::StatusError;
using testlib::TList;

// Shared by the nested-run and sleep tests, which hand its address to a run through
// RunLimits::stop. Both put it back to false at the end; a flag left true would stop the next run
// that watches it.
std::atomic<bool> gOuterStop{false};

std::shared_ptr<const UnitModel> testUnit() {
  return testlib::unit();
}

// The prologue travels apart from the body, so its declarations become globals of the program
// while positions in messages still count from the body's first line.
CompileResult compileWith(const std::string& body, const std::string& prologue = "") {
  CompileOptions opt;
  opt.units = {testUnit()};
  opt.prologue = prologue;
  return compileScript(body, opt);
}

// Gives an empty string when there are no messages. Tests rely on that to demand a compile without
// even a warning.
std::string messagesOf(const CompileResult& c) {
  std::string all;
  for (auto& m : c.messages) all += (all.empty() ? "" : "\n") + m.text();
  return all;
}

struct HostOutcome {
  std::string output;
  RunResult run;
};
// A failed compile is recorded as a test failure and the script is not run, so the outcome comes
// back with its default RunResult and no output. EXPECT is used since ASSERT cannot return from a
// function that yields a value.
HostOutcome run(const std::string& body) {
  CompileResult c = compileWith(body);
  EXPECT_TRUE(c.ok()) << messagesOf(c);
  HostOutcome o;
  if (c.ok()) o.run = runProgram(*c.program, [&](std::u16string_view s) { o.output += toUtf8(s); });
  return o;
}

// An empty cell makes SplitCell return False and leaves 7 and 'x' in the caller's variables.
// Describe shows its three defaults as empty, 0 and 1.5, and tells an omitted argument from a
// given one. Utf16Len('ёж😀') is 4: one unit for each Cyrillic letter and a surrogate pair for the
// emoji. '$1F' is hexadecimal, 16 + 15 = 31.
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
      {"PrintLn(CountText + 1)", "18\n"},
  };
  for (auto& c : cases) {
    HostOutcome o = run(c.body);
    EXPECT_TRUE(o.run.ok) << c.body << " -> " << o.run.errorText;
    EXPECT_EQ(o.output, c.expected) << c.body;
  }
  // A unit's routine hides the built-in of the same name.
  UnitBuilder hiding("Hiding");
  // The handler adds '#' so its result cannot be mistaken for the built-in's. The second call is
  // written in lower case to show that hiding also ignores letter case.
  hiding.function("IntToStr").param("V", T::Integer).returns(T::String).handler([](CallInfo& c) {
    c.result("#" + std::to_string(c.integer(0)));
  });
  CompileOptions opt;
  opt.units = {std::move(hiding).build()};
  CompileResult hidden = compileScript("PrintLn(IntToStr(5)); PrintLn(inttostr(6))", opt);
  // ASSERT rather than EXPECT, because the program is dereferenced just below.
  ASSERT_TRUE(hidden.ok());
  std::string out;
  runProgram(*hidden.program, [&](std::u16string_view s) { out += toUtf8(s); });
  EXPECT_EQ(out, "#5\n#6\n");
  // A lone surrogate reaches the host as U+FFFD.
  HostOutcome lone = run("PrintLn(EchoUtf8(Chr($D800) + 'a'))");
  // The three bytes are U+FFFD in UTF-8. The 'a' stands in its own literal because a hex escape
  // takes every hex digit that follows, and 'a' is one.
  EXPECT_EQ(lone.output,
            "\xEF\xBF\xBD"
            "a\n");
}

// Columns point at the offending argument or name, not at the statement. In the second case "var
// c: String; " takes 15 characters and "SplitCell('A1', " 16 more, so the literal 5 is at column
// 32. The third case shows that a var parameter needs the exact type: a Float variable is refused
// where Integer is declared.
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
    // Stops the test before messages[0] is read from an empty list.
    ASSERT_FALSE(r.messages.empty()) << c.body;
    EXPECT_EQ(r.messages[0].text(), c.message) << c.body;
  }
  // Without the unit its names are unknown.
  CompileResult plain = compileScript("Describe('x')");
  ASSERT_FALSE(plain.messages.empty());
  EXPECT_EQ(plain.messages[0].text(), "Error: Unknown name \"Describe\" [line 1, column 1]");
}

// Runs cleanly, prints exactly `expected` and leaves no native object alive.
void expectRun(const char* body, const char* expected) {
  HostOutcome o = run(body);
  EXPECT_TRUE(o.run.ok) << body << " -> " << o.run.errorText;
  EXPECT_EQ(o.output, expected) << body;
  EXPECT_EQ(testlib::liveObjects(), 0) << body;
}

TEST(ScriptHost, HostExceptionsAreCaughtByClassAndKeepTheOriginal) {
  // Three kinds of host failure reach the script as Exception, ERangeError and EConvertError, and
  // each is caught by its class. All three handlers run in one script, so each failure must also
  // leave the run able to continue.
  HostOutcome caught = run(
      "try Fail('Нет связи', 7) except on E: Exception do PrintLn(E.ClassName + ': ' + E.Message) "
      "end;"
      "try FailRange except on E: ERangeError do PrintLn('range: ' + E.Message) end;"
      "try AsInt('x1') except on E: EConvertError do PrintLn(E.Message) end");
  EXPECT_TRUE(caught.run.ok) << caught.run.errorText;
  EXPECT_EQ(caught.output,
            "Exception: Нет связи\nrange: host range\n'x1' is not a valid integer value\n");

  // Runs a body that must fail and returns the host exception behind the script error, or null
  // when there is none. It drives Execution directly because it needs the thrown ScriptError
  // itself. The exception_ptr keeps the C++ object alive after the Execution is gone.
  auto uncaught = [](const std::string& body) -> std::exception_ptr {
    CompileResult c = compileWith(body);
    EXPECT_TRUE(c.ok()) << messagesOf(c);
    Execution ex(*c.program->code, [](std::u16string_view) {});
    try {
      // DoIt is the routine under which the script's body is called.
      ex.call("DoIt");
    } catch (const ScriptError& e) {
      // The text of what() must equal the bare message: a position appended to it would change
      // what the host wrote.
      EXPECT_EQ(std::string(e.what()), e.message()) << "no position on a host message";
      return e.original();
    }
    ADD_FAILURE() << "no error: " << body;
    return nullptr;
  };
  // Four ways out of the script: no handler, a bare raise, raising the caught variable again, and
  // passing through finally. None of them may replace the exception the host threw.
  for (const char* body : {"Fail('gone', 42)", "try Fail('gone', 42) except raise; end",
                           "try Fail('gone', 42) except on E: Exception do raise E; end",
                           "try Fail('gone', 42) finally PrintLn('f') end"}) {
    std::exception_ptr original = uncaught(body);
    ASSERT_TRUE(original) << body;
    try {
      // Rethrowing is the way to look inside an exception_ptr. The code 42 lives in StatusError
      // and not in the message, so finding it proves that the native object survived and was not
      // rebuilt from text.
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
  // An exception that began in the script has no native one behind it, so the pointer is null.
  EXPECT_FALSE(uncaught("raise Exception.Create('script')"));
}

TEST(ScriptHost, ANestedRunHonoursTheOuterStopFlag) {
  CompileResult c =
      compileWith("RunNested('var i := 0; while i < 100000 do Inc(i)'); PrintLn('outer went on')");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  // The flag is raised before the call, so the result does not depend on timing. The nested loop
  // must not use up its 100000 steps and return normally, since then 'outer went on' would be
  // printed.
  gOuterStop = true;
  RunLimits limits;
  // The limits hold a pointer, so the flag has to outlive the run.
  limits.stop = &gOuterStop;
  std::string out;
  Execution ex(
      *c.program->code, [&](std::u16string_view s) { out += toUtf8(s); }, limits);
  // The stop leaves the outer call as ScriptAbort, not as a script error or as a normal end of
  // RunNested.
  EXPECT_THROW(ex.call("DoIt"), ScriptAbort);
  EXPECT_EQ(out, "");
  gOuterStop = false;
}

// The frame a Boolean formula runs in: Result plus one String per parameter, set by the host.
TEST(ScriptHost, FormulaFrameWithThreeParameters) {
  // Result is an ordinary global here, which is how the host can set it before the call and read
  // it after.
  CompileOptions opt;
  opt.prologue = "var Result: Boolean; var Kind: String; var Age: String; var Zone: String; ";
  struct Case {
    const char* formula;
    bool expected;
  } cases[] = {
      {"Result := (Kind = 'pupil') and (StrToInt(Age) >= 7) and (Zone <> '')", true},
      {"if Zone = 'north' then Result := False", false},
      {"", true},  // Result starts True
      {"Result := StrJoin([Kind, Age, Zone], ',') = 'pupil,9,north'", true},
  };
  for (auto& c : cases) {
    CompileResult r = compileScript(c.formula, opt);
    ASSERT_TRUE(r.ok()) << c.formula << ": " << messagesOf(r);
    // Asks for no messages at all: a formula that leaves some of the frame's variables unused must
    // not bring warnings.
    EXPECT_TRUE(r.messages.empty()) << c.formula << ": " << messagesOf(r);
    Execution ex(*r.program->code, [](std::u16string_view) {});
    // Result is set to True before each formula. The empty formula therefore yields True, and the
    // second one yields False only because its condition on Zone holds and assigns it.
    ex.setBoolean("Result", true);
    ex.setString("Kind", "pupil");
    ex.setString("Age", "9");
    ex.setString("Zone", "north");
    ex.call("DoIt");
    // In the first formula Age '9' becomes 9, which is at least 7, Kind matches and Zone is not
    // empty, so all three parts are true.
    EXPECT_EQ(ex.getBoolean("Result"), c.expected) << c.formula;
  }
  // Positions in messages count from the formula's first line, not the frame's.
  CompileResult bad = compileScript("Result := True;\r\nResult := Kind + 1", opt);
  EXPECT_NE(messagesOf(bad).find("[line 2, column"), std::string::npos) << messagesOf(bad);
}

// Sleep goes through the process clock in slices and stops early when the run is stopped.
TEST(ScriptHost, SleepSlicesThroughTheClockAndHonoursTheStopFlag) {
  // A clock that does not wait: it records each requested length and raises the stop flag during
  // the fourth sleep. Time stays at 0, so the test takes no real time and the recorded slices are
  // the evidence.
  struct SliceClock : Clock {
    std::vector<int64_t> slices;
    TDateTime Now() override { return 0; }
    int64_t MonotonicMs() override { return 0; }
    void SleepMs(int64_t ms) override {
      slices.push_back(ms);
      if (slices.size() == 4) gOuterStop = true;
    }
  } clock;
  // Replaces the process clock, so the previous one has to be put back before the local clock goes
  // out of scope.
  Clock* previous = TEST_SetClock(&clock);
  CompileResult c = compileWith("Sleep(250); PrintLn('slept'); Sleep(10000); PrintLn('after')");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  RunLimits limits;
  limits.stop = &gOuterStop;
  std::string out;
  Execution ex(
      *c.program->code, [&](std::u16string_view s) { out += toUtf8(s); }, limits);
  EXPECT_THROW(ex.call("DoIt"), ScriptAbort);
  TEST_SetClock(previous);
  gOuterStop = false;
  // The first Sleep finished and its line was printed; the second was cut short, so 'after' is
  // missing.
  EXPECT_EQ(out, "slept\n");
  // 250 ms is asked for as 100, 100 and 50. The fourth slice is the first 100 of the 10000 ms
  // sleep, and the flag raised in it is seen before a fifth is requested.
  EXPECT_EQ(clock.slices, (std::vector<int64_t>{100, 100, 50, 100}));
}

TEST(ScriptHost, AStopPassesScriptHandlersAndRunsFinally) {
  // Two nested script blocks meet the stop: the except must not see it, while the finally must
  // still run. Only 'finally' is printed, since the statement after the blocks is not reached
  // either.
  CompileResult c = compileWith(
      "try try Stop except PrintLn('caught') end finally PrintLn('finally') end; PrintLn('after')");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  std::string out;
  Execution ex(*c.program->code, [&](std::u16string_view s) { out += toUtf8(s); });
  bool stopped = false;
  try {
    // The inner try plays the part of host code with a catch-all. The ScriptAbort clause has to
    // come before the catch-all, or the stop would end there and the caller would never learn of
    // it.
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
      " var Hits: Integer = 21; var Flag: Boolean; var Ученик: Integer; ");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  // Ученик is declared but not used by the script, and this must not produce a message.
  EXPECT_EQ(messagesOf(c), "");
  Execution ex(*c.program->code, [](std::u16string_view) {});
  // The host writes after the initial values and before the call, and the script sees the host's
  // values. The name is given in lower case although it was declared as ContentType.
  ex.setString("contenttype", "text/плain");
  ex.setFloat("LastAction", 45413.5);
  ex.setBoolean("FLAG", true);
  // No routine has been called yet, but 21 is already there. The initial values run by the first
  // access at the latest, so they cannot overwrite something the host has set.
  EXPECT_EQ(ex.getInteger("Hits"), 21) << "initial values run before the host's";
  ex.call("DoIt");
  EXPECT_EQ(ex.getString("ContentType"), "text/плain; charset=utf-8");
  EXPECT_EQ(ex.getFloat("LastTimemark"), 45414.5);
  EXPECT_EQ(ex.getInteger("Hits"), 42);
  EXPECT_FALSE(ex.getBoolean("Flag"));
  // An unknown name and a mismatched type are both reported as logic_error, on reading as well as
  // on writing. There is no conversion between String and Integer here.
  EXPECT_THROW(ex.setInteger("Nope", 1), std::logic_error);
  EXPECT_THROW(ex.setInteger("ContentType", 1), std::logic_error);
  EXPECT_THROW((void)ex.getString("Hits"), std::logic_error);
  // Names match in any letter case, Cyrillic too, and only whole.
  ex.setInteger("УЧЕНИК", 7);
  EXPECT_EQ(ex.getInteger("ученик"), 7);
  // Near misses of declared names: a shorter one, a longer one, the same two in Cyrillic, and the
  // empty name. Each must be refused and not matched by prefix.
  for (const char* other : {"Hit", "Hitsx", "Учени", "Ученики", ""})
    EXPECT_THROW(ex.setInteger(other, 1), std::logic_error) << other;

  // Script lines are still counted from 1 after the prologue.
  CompileResult bad = compileWith("PrintLn(1);\nUnknownThing", "var A: Integer; ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.messages[0].text(), "Error: Unknown name \"UnknownThing\" [line 2, column 1]");
}

TEST(ScriptHost, EachRunStartsFromFreshGlobalsAndLocals) {
  // A thread reuses its runs' frame memory: what one run left there is never seen by the next,
  // nor by a run nested in it.
  CompileResult c = compileWith(
      "var n: Integer; var s: String; var a: array of Integer;"
      " PrintLn(IntToStr(n) + '|' + s + '|' + IntToStr(Length(a)) + '|' + Last + '|' +"
      " IntToStr(Countх));"
      " n := 7; s := 'x'; SetLength(a, 3); Last := 'seen'; Countх := 5;",
      "var Last: String; var Countх: Integer; ");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  // The same program runs three times on one thread. Each run ends with every variable changed, so
  // anything left over would show in the next run's line, which has to start again from 0 and
  // empty values.
  for (int round = 0; round < 3; ++round) {
    std::string out;
    Execution ex(*c.program->code, [&](std::u16string_view s) { out += toUtf8(s); });
    // Only the last round sets a global from the host. Its line ends in 9 while everything else is
    // still fresh, so clearing the frame does not wipe what the host set.
    if (round == 2) ex.setInteger("COUNTХ", 9);
    ex.call("DoIt");
    EXPECT_EQ(out, round == 2 ? "0||0||9\n" : "0||0||0\n") << round;
    EXPECT_EQ(ex.getString("last"), "seen");
    // The script's last assignment gives 5 in every round, also where the host had set 9.
    EXPECT_EQ(ex.getInteger("countх"), 5);
    // A second Execution of the same program is made while the first is alive and still holds
    // 'seen' and 5. It must start from empty values, so the two cannot share a frame.
    if (round == 1) {
      std::string inner;
      Execution nested(*c.program->code, [&](std::u16string_view s) { inner += toUtf8(s); });
      nested.call("DoIt");
      EXPECT_EQ(inner, "0||0||0\n");
    }
  }
}

TEST(ScriptHost, ExceptionClassesOfUnitsAndClassTests) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"try FailAs('ETTParseError') except on E: ETTXmlError do PrintLn(E.ClassName + E.Message)"
       " end",
       "ETTParseErrorm\n"},
      {"try FailAs('ETTXmlError') except on E: ETTParseError do PrintLn('parse');"
       " on E: ETTXmlError do PrintLn('xml') end",
       "xml\n"},
      {"try FailAs('ETTBadNumber') except on E: EConvertError do PrintLn(E.ClassName) end",
       "ETTBadNumber\n"},
      {"try FailAs('ETTNoSuch') except on E: ETTXmlError do PrintLn('xml');"
       " on E: Exception do PrintLn(E.ClassName) end",
       "Exception\n"},
      {"try FailAs('ETTParseError') except on E: Exception do begin PrintLn(E is ETTXmlError);"
       " PrintLn(E is ETTParseError); PrintLn(E is EConvertError);"
       " PrintLn((E as ETTXmlError).Message) end end",
       "True\nTrue\nFalse\nm\n"},
      {"try raise ETTXmlError.CreateFmt('%s-%d', ['x', 2]) except on E: ETTXmlError do"
       " PrintLn(E.ClassName + E.Message) end",
       "ETTXmlErrorx-2\n"},
      {"try raise ETTParseError.Create('own') except on E: ETTXmlError do"
       " PrintLn(E.ClassName + E.Message) end",
       "ETTParseErrorown\n"},
      {"var x: ETTXmlError; var y: Exception; try FailAs('ETTParseError') except"
       " on E: ETTParseError do begin x := E; y := x end end; PrintLn(y.ClassName)",
       "ETTParseError\n"},
      {"try raise Exception.Create('a') except on E: Exception do begin"
       " PrintLn(E is ETTXmlError); try PrintLn((E as ETTXmlError).Message) except"
       " on X: EInvalidCast do PrintLn(X.Message) end end end",
       "False\nInvalid class cast: Exception is not a ETTXmlError\n"},
      {"var b := MakeBase('TTDerived'); var c := MakeBase('TTBase'); var n: TTBase;"
       " PrintLn(b is TTDerived); PrintLn(b is TTBase); PrintLn(c is TTDerived);"
       " PrintLn(n is TTBase); PrintLn((b as TTDerived).Kind); PrintLn(TTDerived(b).Kind);"
       " PrintLn(Assigned(n as TTDerived));"
       " try PrintLn(TTDerived(c).Kind) except on E: EInvalidCast do PrintLn(E.Message) end;"
       " b.Free; try PrintLn((b as TTBase).Kind) except on E: EScriptError do PrintLn(E.Message)"
       " end",
       "True\nTrue\nFalse\nFalse\nTTDerived\nTTDerived\nFalse\n"
       "Invalid class cast: TTBase is not a TTDerived\n"
       "Object of class \"TTDerived\" has been freed\n"},
  };
  // A handler catches its class and descendants, tried in the order written: ETTParseError lands
  // in an ETTXmlError handler, but ETTXmlError skips the ETTParseError one. An unregistered class
  // name arrives as plain Exception. For nil, "is" gives False and "as" gives nil without an
  // error, while a cast to the wrong class raises EInvalidCast.
  for (auto& c : cases) expectRun(c.body, c.expected);
  // A variable of a derived class cannot take a base class value, and classes on separate branches
  // do not mix. The opposite direction, derived into base, is allowed and is used in the cases
  // above.
  for (const char* body : {"var x: ETTXmlError := Exception.Create('a');",
                           "var x: ETTParseError; var y: ETTXmlError; x := y",
                           "var x: EConvertError; var y: ETTXmlError; y := x"}) {
    CompileResult c = compileWith(body);
    EXPECT_NE(messagesOf(c).find("Incompatible types"), std::string::npos) << body << messagesOf(c);
  }
  // Uncaught, the host sees the registered class and the original exception.
  CompileResult c = compileWith("FailAs('ETTParseError')");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  Execution ex(*c.program->code, [](std::u16string_view) {});
  try {
    ex.call("DoIt");
    // Reached only if the call returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.className(), "ETTParseError");
    EXPECT_TRUE(e.original());
  }
}

TEST(ScriptHost, ClassesMethodsAndProperties) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"var l := TTList.Create; l.Add('a'); l.Add('b=2'); l[0] := 'z'; l.Items[1] := l[1] + 'x';"
       " PrintLn(l.Count); PrintLn(l[0] + l.Items[1]); PrintLn(l.Values['b']); l.Last := 'q';"
       " l.Free",
       "2\nzb=2x\n2x\n"},
      {"var s := TTSheet.Create; s.Cell[2, 3] := 'x'; PrintLn(s.Cell[2, 3] + '|' + s.Cell[1, 1]);"
       " s.Free",
       "x|\n"},
      // wrapping by the run-time class: declared TTBase, made TTDerived
      {"var b := MakeBase('TTDerived'); PrintLn(b.ClassName); PrintLn(b.Kind);"
       " var c: TTBase := MakeBase('TTBase'); PrintLn(c.ClassName)",
       "TTDerived\nTTDerived\nTTBase\n"},
      {"var d := TTDoc.Create; PrintLn(Assigned(d.FirstChild)); var n := d.AddChild('k');"
       " PrintLn(d.FirstChild = n); PrintLn(Same(MakeBase(''), nil)); PrintLn(n.Name); d.Free",
       "False\nTrue\nFalse\nk\n"},
      // a script may free a node: it leaves its document
      {"var d := TTDoc.Create; var n := d.AddChild('k'); n.Free; PrintLn(Assigned(n));"
       " PrintLn(Assigned(d.FirstChild)); n.Free; d.Free",
       "False\nFalse\n"},
      // FreeAndNil frees at once: the node leaves its document
      {"var d := TTDoc.Create; var n := d.AddChild('k'); var m := n; FreeAndNil(n);"
       " PrintLn(Assigned(n)); PrintLn(Assigned(m)); PrintLn(Assigned(d.FirstChild));"
       " FreeAndNil(n); FreeAndNil(d); PrintLn(Assigned(d))",
       "False\nFalse\nFalse\nFalse\n"},
      {"var l: TTList; l.Free; PrintLn(Assigned(l)); var l2 := TTList.Create; l2.Destroy;"
       " l2.Free; PrintLn(Assigned(l2))",
       "False\nFalse\n"},
      // more objects than the handle table's front row holds, each one script object; freed
      // by the script, then by the host, while new nodes take the addresses of the old
      {"var d := TTDoc.Create; var a: array of TTNode; SetLength(a, 300); var same := 0;"
       " for var round := 1 to 3 do begin"
       "  for var i := 0 to 299 do a[i] := d.AddChild(IntToStr(i));"
       "  for var i := 0 to 299 do if (round < 3) and (d.FirstChild = a[i]) then begin"
       "   same := same + 1; d.FirstChild.Free end;"
       "  if round = 3 then d.Clear;"
       "  for var i := 0 to 299 do if Assigned(a[i]) then same := same + 1000 end;"
       " PrintLn(same); d.Free",
       "600\n"},
  };
  // In the last case rounds 1 and 2 each find all 300 nodes as the first child, one after another,
  // and free them: 300 + 300 = 600. In round 3 the document's Clear frees them instead. A
  // reference that still counted as assigned would add 1000, so exactly 600 means that no stale
  // handle came back to life when an address was used again.
  for (auto& c : cases) expectRun(c.body, c.expected);
}

// Freed objects, nil references and objects of an unexpected class end in a script error with a
// set class and text. A bad list index differs: the error comes from the host's list, so its class
// is plain Exception.
TEST(ScriptHost, MisuseOfObjectsIsAScriptErrorNeverACrash) {
  struct Case {
    const char* body;
    const char* cls;
    const char* message;
  } cases[] = {
      {"var l := TTList.Create; l.Free; l.Add('x')", "EScriptError",
       "Object of class \"TTList\" has been freed"},
      {"var d := TTDoc.Create; var n := d.AddChild('k'); d.Clear; PrintLn(n.Name)", "EScriptError",
       "Object of class \"TTNode\" has been freed"},
      {"var d := TTDoc.Create; var n := d.AddChild('k'); d.Free; PrintLn(n.Name)", "EScriptError",
       "Object of class \"TTNode\" has been freed"},
      {"var l: TTList; l.Add('x')", "EScriptError", "Object reference is nil (TTList.Add)"},
      {"var l: TTList; l.Destroy", "EScriptError", "Object reference is nil"},
      {"var l: TTList; PrintLn(l.Count)", "EScriptError",
       "Object reference is nil (TTList.GetCount)"},
      {"var b := MakeBase('TTBase'); var c := b; b.Free; PrintLn(Same(c, c))", "EScriptError",
       "Object of class \"TTBase\" has been freed"},
      {"var l := TTList.Create; PrintLn(l[5])", "Exception", "List index out of bounds (5)"},
      {"MakeBase('x')", "EScriptError",
       "Cannot wrap an object of class \"TTUnregistered\": no script class of that name"},
      {"MakeWrong", "EScriptError", "Host returned \"TTList\" where \"TTBase\" was registered"},
  };
  for (auto& c : cases) {
    HostOutcome o = run(c.body);
    EXPECT_FALSE(o.run.ok) << c.body;
    EXPECT_EQ(o.run.errorClass, c.cls) << c.body;
    EXPECT_EQ(o.run.errorMessage, c.message) << c.body;
    // The failing scripts do not clean up after themselves, so the run has to. This includes
    // objects the host made but the script never received, as with MakeBase('x') and MakeWrong.
    EXPECT_EQ(testlib::liveObjects(), 0) << "every object the script left is freed: " << c.body;
  }
  struct Compile {
    const char* body;
    const char* message;
  } compiles[] = {
      {"var l := TTList.Create; l.Count := 3",
       "Error: Property \"Count\" is read-only [line 1, column 27]"},
      {"var l := TTList.Create; PrintLn(l.Last)",
       "Error: Property \"Last\" is write-only [line 1, column 35]"},
      {"var l := TTList.Create; l.Nothing",
       "Error: Unknown member \"Nothing\" of \"TTList\" [line 1, column 27]"},
      {"var n: TTNode := TTList.Create;",
       "Error: Incompatible types: \"TTNode\" and \"TTList\" [line 1, column 24]"},
      {"var s := TTSheet.Create; PrintLn(s.Cell[1])",
       "Error: \"Cell\" expects 2 arguments, 1 given [line 1, column 36]"},
  };
  // These mistakes are found without running anything. The column is that of the member name: "var
  // l := TTList.Create; " takes 24 characters and "l." two more, which puts Count at 27.
  for (auto& c : compiles) {
    CompileResult r = compileWith(c.body);
    EXPECT_FALSE(r.ok()) << c.body;
    ASSERT_FALSE(r.messages.empty()) << c.body;
    EXPECT_EQ(r.messages[0].text(), c.message) << c.body;
  }
}

TEST(ScriptHost, OwnershipOfGlobalsAndReleaseObject) {
  CompileResult c = compileWith(
      "Data.Add('from script'); Kept := TTList.Create; Kept.Add('new');"
      " try Server.Free except on E: EScriptError do PrintLn(E.Message) end",
      "var Data: TTList; var Kept: TTList; var Server: TTList; var Empty: TTList; ");
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  // Lives on the stack of the test, so the run must never delete it. Borrowed ownership below says
  // so, and the script's attempt to free it ends in an error.
  TList server;
  std::string out;
  {
    Execution ex(*c.program->code, [&](std::u16string_view s) { out += toUtf8(s); });
    auto data = std::make_unique<TList>();
    // Keeps the address to check later that the very same object comes back and not a copy.
    TList* dataPtr = data.get();
    ex.setObject("Data", data.release(), Ownership::Owned);
    ex.setObject("Server", &server, Ownership::Borrowed);
    ex.call("DoIt");
    EXPECT_EQ(out, "Object of class \"TTList\" belongs to the server and cannot be freed\n");
    // Takes the object out of the run: from here on r owns it and the run no longer frees it. A
    // second release finds nothing.
    Execution::ReleasedObject r = ex.releaseObject("Data");
    ASSERT_TRUE(r.owned);
    EXPECT_EQ(r.owned.get(), dataPtr);
    EXPECT_EQ(static_cast<TList&>(*r.owned).items, std::vector<std::string>{"from script"});
    EXPECT_FALSE(ex.releaseObject("Data").owned) << "released exactly once";
    // A borrowed object comes back through the other field, without ownership, so the receiver
    // does not delete it by mistake.
    EXPECT_EQ(ex.releaseObject("Server").borrowed, &server);
    EXPECT_FALSE(ex.releaseObject("Empty").owned);
    EXPECT_EQ(testlib::liveObjects(), 3);  // server, the released Data, Kept
  }
  EXPECT_EQ(testlib::liveObjects(), 1)
      << "Kept was freed at the end of the run; the server's object was not";

  // The same through globals found once: the host's path for every run of a program.
  const GlobalVar* data = c.program->bound->findGlobal("DATA");
  ASSERT_NE(data, nullptr);
  {
    Execution ex(*c.program->code, [](std::u16string_view) {});
    ex.setObject(*data, new TList, Ownership::Owned);
    ex.setObject(*c.program->bound->findGlobal("server"), &server, Ownership::Borrowed);
    ex.call(*c.program->bound->findRoutine("doit"));
    Execution::ReleasedObject r = ex.releaseObject(*data);
    ASSERT_TRUE(r.owned);
    EXPECT_EQ(static_cast<TList&>(*r.owned).items, std::vector<std::string>{"from script"});
  }
  EXPECT_EQ(testlib::liveObjects(), 1);
  // A global of another program, or one whose initial values fail, is refused, and an object
  // given to the run is freed.
  CompileResult other =
      compileWith("", "var Data: TTList; var Zero: Integer; var Bad := 1 div Zero; ");
  // This compiles because Zero is a variable. The division fails only when the initial values run,
  // where Zero is still 0.
  ASSERT_TRUE(other.ok()) << messagesOf(other);
  {
    Execution ex(*c.program->code, [](std::u16string_view) {});
    EXPECT_THROW(
        ex.setObject(*other.program->bound->findGlobal("Data"), new TList, Ownership::Owned),
        std::logic_error);
    EXPECT_THROW(ex.releaseObject(*other.program->bound->findGlobal("Data")), std::logic_error);
    // The other program also has a DoIt, so the refusal rests on which program the routine belongs
    // to and not on its name.
    EXPECT_THROW(ex.call(*other.program->bound->findRoutine("DoIt")), std::invalid_argument);
  }
  {
    Execution ex(*other.program->code, [](std::u16string_view) {});
    // Setting an object makes the initial values run first. Their failure comes out as
    // ScriptError, and the new TList, already handed over, must still be freed.
    EXPECT_THROW(
        ex.setObject(*other.program->bound->findGlobal("Data"), new TList, Ownership::Owned),
        ScriptError);
  }
  // Only the server's list is left, so neither refused call leaked the object passed to it.
  EXPECT_EQ(testlib::liveObjects(), 1);
}

// Seeded mutations of scripts that use host classes: compiling never crashes, every failure is
// an Error message, and mutants that compile run to an end (a script error at worst) without
// leaking a native object.
TEST(ScriptHost, MutatedHostScriptsFailCleanly) {
  const std::string seeds[] = {
      "var l := TTList.Create; l.Add('a'); l[0] := l[0] + 'b'; PrintLn(l.Count); l.Free;"
      " PrintLn(Assigned(l));",
      "var d := TTDoc.Create; var n := d.AddChild('k'); PrintLn(n.Name); n.Free; d.Clear;"
      " try PrintLn(n.Name) except on E: EScriptError do PrintLn(E.Message) end; d.Free;",
      "var s := TTSheet.Create; for var i := 1 to 3 do s.Cell[i, i] := IntToStr(i);"
      " PrintLn(s.Cell[2, 2]); var r: Integer; var c: String; SplitCell('B7', r, c);",
      "var b := MakeBase('TTDerived'); PrintLn(b.ClassName + b.Kind); b.Free; b.Free;"
      " PrintLn(Describe('x', 'y')); PrintLn(FormatDateTime('dd.mm.yyyy', 45413));",
  };
  // A fixed seed, and plain remainders instead of library distributions, keep the sequence of
  // numbers the same with every standard library.
  std::mt19937 rng(20261217);
  int compiled = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 3);
    // An edit can remove the whole text, for example a cut at position 0. The loop then ends,
    // since a remainder by size zero would be undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      size_t len = 1 + rng() % 8;
      switch (rng() % 4) {
        case 0:
          text.erase(at, len);
          break;
        case 1:
          // substr makes a copy before the insert, so text may safely be a source for itself. Both
          // positions are below the size, and a length that runs past the end is cut short.
          text.insert(at, text.substr(rng() % text.size(), len));
          break;
        case 2:
          std::swap(text[at], text[rng() % text.size()]);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    CompileResult c = compileWith(text);
    if (!c.ok()) {
      // Warnings alone do not explain a refusal: at least one message has to be an Error.
      bool error = false;
      for (auto& m : c.messages) error = error || m.kind == Message::Kind::Error;
      EXPECT_TRUE(error) << text;
      continue;
    }
    ++compiled;
    std::atomic<bool> stop{false};
    RunLimits limits;
    limits.stop = &stop;
    // The deadline is a point on the monotonic clock, two seconds ahead. A mutation may turn a
    // loop into an endless one, and this ends it.
    limits.deadlineMs = MonotonicMs() + 2000;
    try {
      // Script errors come back in the RunResult, which is ignored here: any ending is accepted.
      // Only a stop, such as a passed deadline, is thrown.
      runProgram(
          *c.program, [](std::u16string_view) {}, limits);
    } catch (const ScriptAbort&) {
    }
    EXPECT_EQ(testlib::liveObjects(), 0) << text;
  }
  // Keeps the test meaningful: if nearly every mutant failed to compile, the run and leak checks
  // above would hardly be used.
  EXPECT_GT(compiled, 50);
}

// Typed bindings: the C++ signature gives parameters, var write-back, the result, the library
// object and the method's own object.
struct Ledger {
  std::string log;
};
struct Account : testlib::Counted {
  // The class name given here has to match the one registered with cls below, because a returned
  // object is wrapped by the name of its run-time class.
  DS_SCRIPT_CLASS("TAccount")
  int64_t balance = 0;
};
// The Ledger is not a script parameter: it is filled from the library object set for the run.
// AddTo(2, 1.5, ...) gives 2 + 15 = 17, and the Integer 0 in the second call is accepted for the
// Float parameter.
int64_t addTo(Ledger& ledger, int64_t a, double b, const std::string& note) {
  ledger.log += note + ";";
  return a + static_cast<int64_t>(b * 10);
}

TEST(ScriptHost, TypedBindingsFollowTheCppSignature) {
  UnitBuilder u("Typed");
  // Three names for a function of four C++ parameters, since the script does not see the Ledger.
  u.function("AddTo").bind(&addTo, {"A", "B", "Note"});
  // References that are not const become var parameters and are written back after the call. 'Pik'
  // gives the head 'P' and the rest 2.
  u.function("Split").bind([](std::string_view s, std::string& head, int& rest) {
    head = std::string(s.substr(0, 1));
    rest = static_cast<int>(s.size()) - 1;
    return !s.empty();
  });
  // Returning a unique_ptr hands the account to the run, which frees it at the end. The script
  // itself never calls Free on it.
  u.function("Open").bind([](int64_t start) {
    auto a = std::make_unique<Account>();
    a->balance = start;
    return a;
  });
  // A plain pointer returns an object the run already knows, so it compares equal to the script's
  // own reference. Account a holds 5 + 10 = 15 and b holds 40, so b is chosen. A nil argument
  // arrives as a null pointer.
  u.function("Richer").bind(
      [](Account* a, Account* b) -> Account* { return !b || a->balance >= b->balance ? a : b; });
  u.function("LogOf").bind([](const Ledger& l) { return l.log; });
  u.function("NameOf").bind([](HostObject* o) { return std::string(o->scriptClassName()); });
  auto& account = u.cls("TAccount");
  // In a method the first parameter is the object it is called on, so the script passes only the
  // amount.
  account.method("Deposit").bind(
      [](Account& self, double amount) { self.balance += static_cast<int64_t>(amount); });
  account.method("GetBalance").bind([](Account& self) { return self.balance; });
  account.property("Balance", T::Integer).read("GetBalance");
  CompileOptions opt;
  opt.units = {std::move(u).build()};
  // Looks at the built model itself: three parameters without the Ledger, types taken from the C++
  // signature, and by-reference marking for Split.
  const NativeFunction* add = opt.units[0]->function("AddTo");
  ASSERT_TRUE(add);
  ASSERT_EQ(add->params.size(), 3u);
  EXPECT_EQ(add->params[2].name, "Note");
  EXPECT_EQ(add->params[1].type, T::Float);
  EXPECT_EQ(add->result, T::Integer);
  EXPECT_TRUE(opt.units[0]->function("Split")->params[1].byRef);

  CompileResult c = compileScript(
      "PrintLn(AddTo(2, 1.5, 'ёж')); PrintLn(AddTo(1, 0, 'b'));"
      " var h: String; var r: Integer; PrintLn(Split('Pik', h, r)); PrintLn(h + IntToStr(r));"
      " var a := Open(5); a.Deposit(10); var b := Open(40); PrintLn(Richer(a, b).Balance);"
      " PrintLn(Richer(a, nil) = a); PrintLn(NameOf(b)); PrintLn(LogOf)",
      opt);
  ASSERT_TRUE(c.ok()) << messagesOf(c);
  Ledger ledger;
  std::string out;
  // The last argument is called with the Execution before the script starts, which is where the
  // library object has to be set.
  RunResult run = runProgram(
      *c.program, [&](std::u16string_view s) { out += toUtf8(s); }, {},
      [&](Execution& ex) { ex.setLibrary(*opt.units[0], &ledger); });
  EXPECT_TRUE(run.ok) << run.errorText;
  EXPECT_EQ(out, "17\n1\nTrue\nP2\n40\nTrue\nTAccount\nёж;b;\n");
  EXPECT_EQ(testlib::liveObjects(), 0);

  // Without its library object the function fails as a script error, not a crash.
  CompileResult bare = compileScript("PrintLn(LogOf)", opt);
  RunResult noLibrary = runProgram(*bare.program, {});
  EXPECT_FALSE(noLibrary.ok);
  EXPECT_EQ(noLibrary.errorMessage, "the unit's library object is not set for this run");
}

TEST(ScriptHost, BuildRefusesBadRegistrations) {
  // Each case gets a new builder, so faults cannot mix. Only build() is inside the check: the
  // registration calls must accept the bad input, and the refusal comes when the unit is put
  // together.
  auto refused = [](auto&& fill) {
    UnitBuilder u("Bad");
    fill(u);
    EXPECT_THROW((void)std::move(u).build(), std::logic_error);
  };
  auto noop = [](CallInfo&) {};
  refused([](UnitBuilder& u) { u.function("F"); });  // no handler
  // Names differ only in letter case, which makes them the same name to a script.
  refused([&](UnitBuilder& u) {
    u.function("F").handler(noop);
    u.function("f").handler(noop);
  });
  // The default value is text for an Integer parameter.
  refused([&](UnitBuilder& u) { u.function("F").param("A", T::Integer, "text").handler(noop); });
  // A parameter without a default follows one that has it, so a call could not leave out the
  // first.
  refused([&](UnitBuilder& u) {
    u.function("F").param("A", T::Integer, int64_t{1}).param("B", T::Integer).handler(noop);
  });
  refused([&](UnitBuilder& u) {
    u.function("F").param("A", T::Integer).param("a", T::String).handler(noop);
  });
  refused([&](UnitBuilder& u) { u.function("F").param("A", T::Record).handler(noop); });
  refused([&](UnitBuilder& u) { u.cls("A", "B"); });
  refused([&](UnitBuilder& u) { u.forwardClass("TNever"); });
  refused([&](UnitBuilder& u) { u.exceptionClass("EA", "ENoSuch"); });
  refused([&](UnitBuilder& u) { u.function("F").arrayParam("A", T::Object).handler(noop); });
  refused([&](UnitBuilder& u) { u.function("F").returnsArray(T::Record).handler(noop); });
  // Exception classes and ordinary classes are separate trees: neither may have a parent from the
  // other, as this case and the next show.
  refused([&](UnitBuilder& u) {
    u.cls("A");
    u.exceptionClass("EA", "A");
  });
  refused([&](UnitBuilder& u) {
    u.exceptionClass("EA");
    u.cls("A", "EA");
  });
  // Each class names the other as its parent. Both names exist, so the cycle itself has to be
  // detected.
  refused([&](UnitBuilder& u) {
    u.cls("A", "B");
    u.cls("B", "A");
  });
  refused([&](UnitBuilder& u) { u.function("F").returns("TNoSuch").handler(noop); });
  refused([&](UnitBuilder& u) { u.cls("A").property("P", T::String).read("GetP"); });
  refused([&](UnitBuilder& u) {
    auto& a = u.cls("A");
    a.method("GetP").returns(T::Integer).handler(noop);
    a.property("P", T::String).read("GetP");  // the accessor does not fit
  });
  // Both properties fit their accessor, so what is refused is the second default property: a[i]
  // would have two meanings.
  refused([&](UnitBuilder& u) {
    auto& a = u.cls("A");
    a.method("GetP").param("I", T::Integer).returns(T::String).handler(noop);
    a.property("P", T::String).index("I", T::Integer).read("GetP").makeDefault();
    a.property("Q", T::String).index("I", T::Integer).read("GetP").makeDefault();
  });
}

}  // namespace
}  // namespace morvanta::ds
