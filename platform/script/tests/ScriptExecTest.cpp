// Running DoIt bodies through the engine: expected output is written from the language rules.
#include <gtest/gtest.h>

#include <pthread.h>

#include <random>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/rtl/Clock.h"
#include "platform/script/ScriptEngine.h"

namespace morvanta::ds {
namespace {

// Feeds small scripts to the engine and compares what they print, or the error they end with, to
// text written by hand. runScript compiles and runs one body and gathers output, messages and run
// result in one ExecOutcome; a refused compile leaves output empty and run at its default. Tables
// of bodies go through expectOutputs or a loop in the test, while tests of stop flags, deadlines,
// threads and stack size call compileScript and runProgram themselves. The collation and the clock
// are set outside any one run, so the tests that replace them put them back. The last part checks
// the text conversions against plain reference versions kept here.
struct ExecOutcome {
  std::string output;
  std::string messages;
  RunResult run;
};

// Nothing is caught here, so a ScriptAbort from a stopped run passes on to the caller; ordinary
// script errors come back in run. Text printed before such an error stays in output.
ExecOutcome runScript(const std::string& body, RunLimits limits = {}) {
  ExecOutcome o;
  CompileResult c = compileScript(body);
  // The line break goes before each message but the first, so two messages give "A\nB" with
  // nothing after the last, and one message can be compared as it is.
  for (auto& m : c.messages) o.messages += (o.messages.empty() ? "" : "\n") + m.text();
  if (!c.ok()) return o;
  o.run = runProgram(
      *c.program, [&](std::u16string_view s) { o.output += toUtf8(s); }, limits);
  return o;
}

// Holds plain pointers and owns nothing. A row built from a std::string through c_str() needs that
// string to live until the table has been walked. What expected is compared with, output or
// messages, is up to the test using the row.
struct ExecCase {
  const char* body;
  const char* expected;
};

// Takes a half-open range and stops at no failed row, so one wrong case hides no later one.
// Messages must be empty, which means a hint or warning fails a row as much as an error does.
void expectOutputs(const ExecCase* begin, const ExecCase* end) {
  for (const ExecCase* c = begin; c != end; ++c) {
    ExecOutcome o = runScript(c->body);
    EXPECT_EQ(o.messages, "") << c->body;
    EXPECT_TRUE(o.run.ok) << c->body << " -> " << o.run.errorText;
    EXPECT_EQ(o.output, c->expected) << c->body;
  }
}

// Division rounds toward zero and mod takes the sign of the left operand: -7 div 2 is -3 and -7
// mod 2 is -1, while 7 mod -2 is 1. The lowest Integer divided by -1 wraps to itself. shr fills
// with zeros, so -1 shr 60 leaves four bits, 15; shift counts wrap at 64, so 1 shl 65 is 2.
TEST(ScriptExec, Expressions) {
  // Length and Copy count UTF-16 units: one emoji has length 2, and Copy('a😀', 2, 1) yields just
  // the first half of its pair. Copy accepts a start of 0 as the beginning, and gives an empty
  // string for a start past the end or a negative count. Floats print with at most 15 significant
  // digits, which turns 0.1 + 0.2 into 0.3.
  const ExecCase cases[] = {
      {"PrintLn(1 + 2 * 3 - 4)", "3\n"},
      {"PrintLn(-7 div 2); PrintLn(-7 mod 2); PrintLn(7 mod -2)", "-3\n-1\n1\n"},
      {"var m := $8000000000000000; PrintLn(m div -1); PrintLn(m mod -1)",
       "-9223372036854775808\n0\n"},
      {"var h := $7FFFFFFFFFFFFFFF; PrintLn(h + 1)", "-9223372036854775808\n"},
      {"PrintLn(-1 shr 60); PrintLn(1 shl 65); PrintLn(6 and 3); PrintLn(6 or 3); PrintLn(6 xor 3)",
       "15\n2\n2\n7\n5\n"},
      {"PrintLn(not 0); PrintLn(not True); PrintLn(True xor False)", "-1\nFalse\nTrue\n"},
      {"PrintLn(7 / 2); PrintLn(1 + 0.5); PrintLn(3 = 3.0); PrintLn(2 < 2.5)",
       "3.5\n1.5\nTrue\nTrue\n"},
      {"PrintLn(1 / 3); PrintLn(0.1 + 0.2); PrintLn(1e15); PrintLn(123456789012345.0)",
       "0.333333333333333\n0.3\n1E15\n123456789012345\n"},
      {"PrintLn(0.00001); PrintLn(0.0000015); PrintLn(-2.5); PrintLn(0.0)",
       "0.00001\n1.5E-6\n-2.5\n0\n"},
      {"var x := 10; var y := 3; PrintLn((x > y) and (y > 0)); PrintLn((x < y) or (y = 3))",
       "True\nTrue\n"},
      {"PrintLn('a' + 'b' = 'ab'); PrintLn('a' <> 'A'); PrintLn(False < True)",
       "True\nTrue\nTrue\n"},
      {"PrintLn(Length('ёж')); PrintLn(Length('😀')); PrintLn(Length(''))", "2\n2\n0\n"},
      {"PrintLn(Copy('abcdef', 2, 3)); PrintLn(Copy('abc', 0, 2)); PrintLn(Copy('abc', 2))",
       "bcd\nab\nbc\n"},
      {"PrintLn('[' + Copy('abc', 4, 1) + Copy('abc', 1, -1) + ']'); PrintLn(IntToStr(-42) + '!')",
       "[]\n-42!\n"},
      {"PrintLn(Copy('a😀', 2, 1) = Copy('😀', 1, 1))", "True\n"},
      {"PrintLn('Привет, ' + 'мир')", "Привет, мир\n"},
      // Folded constants must agree with the same operations at run time.
      {"const A = -7 div 2; B = -1 shr 63; C = 'x' + 'y'; D = $8000000000000000 div -1; E = 7 / "
       "2;\n"
       "var m := -7; var two := 2; PrintLn(A = m div two); PrintLn(B); PrintLn(C); PrintLn(D); "
       "PrintLn(E)",
       "True\n1\nxy\n-9223372036854775808\n3.5\n"},
  };
  expectOutputs(std::begin(cases), std::end(cases));
}

// A for loop fixes its bounds on entry: setting n to 10 inside the body still prints 123. After a
// full loop the counter keeps its last value (1 after 3 downto 1), and a loop without passes
// leaves it untouched, here at 7. A variable declared in a loop body is cleared on each pass, so z
// prints 1 then 2, not 1 then 3.
TEST(ScriptExec, Statements) {
  // In the while row, pass 1 prints 1, pass 2 continues, pass 3 prints 3 and pass 4 breaks, giving
  // 13 and i = 4. In the string case row ё (U+0451) lies after я (U+044F), so the range does not
  // take the value and the exact label does.
  const ExecCase cases[] = {
      {"var total := 0;\nfor var i := 1 to 10 do if i mod 2 = 1 then total += i;\nPrintLn(total);",
       "25\n"},
      {"var i: Integer; for i := 3 downto 1 do Print(i); PrintLn(); PrintLn(i)", "321\n1\n"},
      {"var i := 7; for i := 5 to 1 do PrintLn('never'); PrintLn(i)", "7\n"},
      {"var n := 3; for var i := 1 to n do begin n := 10; Print(i) end; PrintLn()", "123\n"},
      {"var i := 0; while i < 5 do begin i += 1; if i = 2 then Continue; if i = 4 then Break; "
       "Print(i) end; "
       "PrintLn(); PrintLn(i)",
       "13\n4\n"},
      {"var i := 0; repeat i += 2 until i >= 5; PrintLn(i)", "6\n"},
      {"var s := ''; for var c := 1 to 3 do case c of 1: s += 'a'; 2, 3: s += 'b'; end; PrintLn(s)",
       "abb\n"},
      {"case 'ёж' of 'а'..'я': PrintLn('range'); 'ёж': PrintLn('exact'); else PrintLn('else') end",
       "exact\n"},
      {"case 9 of 1..5: PrintLn('low') else PrintLn('other'); PrintLn('more') end",
       "other\nmore\n"},
      {"case True of False: PrintLn('f'); end; PrintLn('done')", "done\n"},
      {"if 1 > 2 then PrintLn('a') else if 2 > 1 then PrintLn('b') else PrintLn('c')", "b\n"},
      {"var f: Float := 1; f /= 4; f *= 2; f -= 1; PrintLn(f)", "-0.5\n"},
      {"var s := 'x'; var t := s; s += 'y'; PrintLn(t + s)", "xxy\n"},
      {"begin var a := 1; PrintLn(a) end; begin var a := 'two'; PrintLn(a) end", "1\ntwo\n"},
      {"for var k := 1 to 2 do begin var z: Integer; z += k; Print(z) end; PrintLn()", "12\n"},
      {"PrintLn('a'); Exit; PrintLn('b')", "a\n"},
  };
  expectOutputs(std::begin(cases), std::end(cases));
}

// An out parameter is cleared on entry, so Zero turns 9 into 0 + 5. In the nested row each Inner
// adds to the acc of its own Outer: Outer(1) appends 1 and calls Outer(0), which builds and prints
// 00; this happens twice, and only then is 11 printed. One acc shared by all activations would mix
// the digits.
TEST(ScriptExec, Routines) {
  const ExecCase cases[] = {
      {"function Fib(n: Integer): Integer;\nbegin\n  if n < 2 then Result := n else Result := "
       "Fib(n - 1) + "
       "Fib(n - 2);\nend;\nPrintLn(Fib(20));",
       "6765\n"},
      {"procedure Swap(var a, b: Integer); var t: Integer; begin t := a; a := b; b := t; end;\n"
       "var x := 1; var y := 2; Swap(x, y); PrintLn(x); PrintLn(y)",
       "2\n1\n"},
      {"procedure Tail(s: String); begin s += '!'; PrintLn(s) end; var w := 'hi'; Tail(w); "
       "PrintLn(w)",
       "hi!\nhi\n"},
      {"procedure Zero(out n: Integer); begin n += 5 end; var v := 9; Zero(v); PrintLn(v)", "5\n"},
      {"function Twice(const x: Float): Float; begin Twice := x * 2 end; PrintLn(Twice(1.25))",
       "2.5\n"},
      {"function Sign(x: Integer): Integer; begin Result := 1; if x < 0 then Exit(-1); if x = 0 "
       "then Exit(0); "
       "end; PrintLn(Sign(-5)); PrintLn(Sign(0)); PrintLn(Sign(9))",
       "-1\n0\n1\n"},
      {"function Def(a: Integer; b: Integer = 10; c: String = 'c'): String; begin Result := "
       "IntToStr(a + b) + c; "
       "end; PrintLn(Def(1)); PrintLn(Def(1, 2)); PrintLn(Def(1, 2, 'z'))",
       "11c\n3c\n3z\n"},
      {"var count := 0; procedure Bump; begin count += 1 end; Bump; Bump(); PrintLn(count)", "2\n"},
      {"function IsEven(n: Integer): Boolean; forward;\nfunction IsOdd(n: Integer): Boolean; begin "
       "if n = 0 then "
       "Result := False else Result := IsEven(n - 1) end;\nfunction IsEven(n: Integer): Boolean; "
       "begin if n = 0 "
       "then Result := True else Result := IsOdd(n - 1) end;\nPrintLn(IsEven(10)); "
       "PrintLn(IsOdd(7))",
       "True\nTrue\n"},
      // A nested routine reads and writes the locals of its enclosing activations, live.
      {"procedure Outer(depth: Integer); var acc: String; procedure Inner; begin acc += "
       "IntToStr(depth); "
       "if depth > 0 then Outer(depth - 1) end; begin Inner; Inner; PrintLn(acc) end; Outer(1)",
       "00\n00\n11\n"},
      {"const Greeting = 'Hello'; N = 2 + 3; function Count: Integer; begin Result := N * 2 end; "
       "PrintLn(Greeting + ' ' + IntToStr(Count))",
       "Hello 10\n"},
  };
  expectOutputs(std::begin(cases), std::end(cases));
}

// Frames come from one slot stack in segments: locals start cleared whatever ran before them,
// and deep calls cross into further segments and back, also when an exception unwinds them.
TEST(ScriptExec, FramesStartClearedAndSurviveDeepCalls) {
  // Each level fills eight integers whose sum is n * 36 and a string, calls itself, and checks
  // them after the return. A slot overwritten by a deeper call sets Result to -1000000, too far
  // down for the remaining levels to lift above zero. Otherwise each level adds 1, so Deep(900)
  // gives 901 for n = 900 down to 0, still below the call limit of 1000.
  const std::string deep =
      "function Deep(n: Integer; const tag: String): Integer;\n"
      "var a, b, c, d, e, f, g, h: Integer; s: String;\n"
      "begin\n"
      "  a := n; b := n * 2; c := n * 3; d := n * 4; e := n * 5; f := n * 6; g := n * 7;\n"
      "  h := n * 8; s := tag + IntToStr(n);\n"
      "  if n = 0 then begin if tag = 'boom' then raise Exception.Create('deep'); Result := 0 end\n"
      "  else Result := Deep(n - 1, tag);\n"
      "  if (a + b + c + d + e + f + g + h <> n * 36) or (s <> tag + IntToStr(n)) then\n"
      "    Result := -1000000\n"
      "  else Result += 1;\n"
      "end;\n";
  // The second and third calls run on slots the earlier ones have already filled, to different
  // depths, so leftovers from one descent would show in the next.
  const std::string twice =
      deep + "PrintLn(Deep(900, 'a')); PrintLn(Deep(500, 'b')); PrintLn(Deep(900, 'c'))";
  // The exception is raised at n = 0, which unwinds all 901 levels in one go. The second call then
  // descends just as far and must find the stack usable and its locals cleared.
  const std::string unwound =
      deep +
      "try Deep(900, 'boom') except on E: Exception do PrintLn(E.Message) end;\n"
      "PrintLn(Deep(900, 'a'))";
  // Dirty leaves 7s and a string in its slots just before each reader runs. A local that was not
  // cleared would turn the sums 0 and 1, or the lone '.', into something else.
  const ExecCase cases[] = {
      {"procedure Dirty; var a, b, c, d, e: Integer; t: String; begin a := 7; b := 7; c := 7;\n"
       "  d := 7; e := 7; t := 'x' end;\n"
       "function Three: Integer; var a, b, c: Integer; begin Result := a + b + c end;\n"
       "function Six(x: Integer): Integer; var a, b, c, d, e: Integer;\n"
       "  begin Result := x + a + b + c + d + e end;\n"
       "function Text: String; var t: String; begin Result := t + '.' end;\n"
       "Dirty; PrintLn(Three); Dirty; PrintLn(Six(1)); Dirty; PrintLn(Text)",
       "0\n1\n.\n"},
      {twice.c_str(), "901\n501\n901\n"},
      {unwound.c_str(), "deep\n901\n"},
  };
  expectOutputs(std::begin(cases), std::end(cases));
}

// Continue, Break and Exit leave through the finally block: pass 1 prints 1f, and passes 2 and 3
// print just f, giving 1fff. An exception raised in finally replaces the one under way. Handlers
// are tried in order and the first match wins.
TEST(ScriptExec, FlowThroughFinallyAndHandlers) {
  // A bare raise passes on the same exception object, so the changed Message arrives outside as
  // "again!". The operator / raises EZeroDivide even when both operands are integers, while div
  // raises EDivByZero.
  const ExecCase cases[] = {
      {"for var i := 1 to 3 do try if i = 2 then Continue; if i = 3 then Break; Print(i) finally "
       "Print('f') end; "
       "PrintLn()",
       "1fff\n"},
      {"procedure P; begin try Exit finally PrintLn('finally on exit') end; PrintLn('not here') "
       "end; P",
       "finally on exit\n"},
      {"try try raise Exception.Create('inner') finally PrintLn('cleanup') end except on E: "
       "Exception do "
       "PrintLn(E.Message) end",
       "cleanup\ninner\n"},
      {"try try raise Exception.Create('first') finally raise EConvertError.Create('second') end "
       "except on E: "
       "Exception do PrintLn(E.ClassName + ': ' + E.Message) end",
       "EConvertError: second\n"},
      {"try raise EConvertError.Create('c') except on EDivByZero do PrintLn('div'); on E: "
       "EConvertError do "
       "PrintLn('conv ' + E.Message); on Exception do PrintLn('any') end",
       "conv c\n"},
      {"try raise EAbort.Create('a') except on EDivByZero do PrintLn('div') else PrintLn('else') "
       "end",
       "else\n"},
      {"try PrintLn(1 div 0) except PrintLn('all') end", "all\n"},
      {"try try raise Exception.Create('again') except on E: Exception do begin E.Message := "
       "E.Message + '!'; "
       "raise; end end except on E: Exception do PrintLn(E.Message) end",
       "again!\n"},
      {"try var x := 0; PrintLn(1 / x) except on E: EZeroDivide do PrintLn(E.Message) end",
       "Floating point division by zero\n"},
  };
  expectOutputs(std::begin(cases), std::end(cases));
}

// The text is the whole errorText, position included where the error has one; the class name is
// compared on its own and is not part of it.
struct ErrorCase {
  const char* body;
  const char* errorClass;
  const char* text;
};

// Columns count from 1. Division errors point at the operator: in PrintLn(1 div 0); the word div
// starts at column 11. Index errors point at the opening bracket, also when the second index is
// the wrong one, as in g[1, 7] at column 10. An empty dynamic array reports its bounds as 0..-1.
TEST(ScriptExec, UncaughtErrors) {
  const ErrorCase cases[] = {
      // Constant operands are not folded into a compile-time failure: the error happens at run
      // time.
      {"PrintLn(1 div 0);", "EDivByZero", "Division by zero [line 1, column 11]"},
      {"PrintLn(1 / 0);", "EZeroDivide", "Floating point division by zero [line 1, column 11]"},
      {"var z := 0;\nPrintLn(5 div z);", "EDivByZero", "Division by zero [line 2, column 11]"},
      {"var z := 0;\nPrintLn(5 mod z);", "EDivByZero", "Division by zero [line 2, column 11]"},
      {"var z := 0;\n  PrintLn(1 / z);", "EZeroDivide",
       "Floating point division by zero [line 2, column 13]"},
      // A script's own message is kept exactly, without a position.
      {"raise Exception.Create('Нет доступа');", "Exception", "Нет доступа"},
      {"var e: Exception;\nPrintLn(e.Message);", "EScriptError",
       "Object reference is nil (Exception.Message) [line 2, column 9]"},
      // Index errors name the bounds: dynamic arrays from 0, static ones as declared.
      {"var a: array of Integer;\nSetLength(a, 3);\nPrintLn(a[3]);", "ERangeError",
       "Index 3 out of range 0..2 [line 3, column 10]"},
      {"var a: array of String;\na[0] := 'x';", "ERangeError",
       "Index 0 out of range 0..-1 [line 2, column 2]"},
      {"var s: array[1..3] of Integer;\nvar k := 0;\ns[k] := 1;", "ERangeError",
       "Index 0 out of range 1..3 [line 3, column 2]"},
      {"var g: array[0..1, 5..6] of Integer;\nPrintLn(g[1, 7]);", "ERangeError",
       "Index 7 out of range 5..6 [line 2, column 10]"},
  };
  // Compilation must pass without a message in each row, so that the failure is shown to come from
  // the run and not from the compiler.
  for (const ErrorCase& c : cases) {
    ExecOutcome o = runScript(c.body);
    EXPECT_EQ(o.messages, "") << c.body;
    EXPECT_FALSE(o.run.ok) << c.body;
    EXPECT_EQ(o.run.errorClass, c.errorClass) << c.body;
    EXPECT_EQ(o.run.errorText, c.text) << c.body;
  }
}

TEST(ScriptExec, CompileErrorsCountScriptLines) {
  const ExecCase cases[] = {
      {"x := 1;", "Error: Unknown name \"x\" [line 1, column 1]"},
      {"PrintLn(1);\nPrintLn(y);", "Error: Unknown name \"y\" [line 2, column 9]"},
      // A missing "end" is found in the frame after the script.
      {"begin\nPrintLn(1);",
       "Error: \"end\" expected but \"end of file\" found [line 3, column 5]"},
  };
  // Here expected holds the compiler's messages. Output has to be empty, because runScript returns
  // before running a refused program.
  for (const ExecCase& c : cases) {
    ExecOutcome o = runScript(c.body);
    EXPECT_EQ(o.messages, c.expected) << c.body;
    EXPECT_EQ(o.output, "") << c.body;
  }
}

// D(998) enters D for n = 998 down to 0, which is 999 calls; with DoIt that makes the full 1000.
// One more call would raise.
TEST(ScriptExec, CallDepthLimitIsAnOrdinaryException) {
  // DoIt is one level, so exactly kMaxCallDepth - 1 nested calls fit.
  ExecOutcome fits = runScript(
      "function D(n: Integer): Integer; begin if n = 0 then Result := 0 else Result := D(n - 1) + "
      "1 end;\n"
      "PrintLn(D(998));");
#ifndef __SANITIZE_ADDRESS__  // sanitizer frames are several times larger; the headroom guard stops
                              // first
  EXPECT_TRUE(fits.run.ok) << fits.run.errorText;
  EXPECT_EQ(fits.output, "998\n");
#else
  EXPECT_TRUE(fits.run.ok || fits.run.errorClass == "EStackOverflow") << fits.run.errorText;
#endif

  ExecOutcome deep = runScript(
      "function D(n: Integer): Integer; begin Result := D(n + 1) end;\n"
      "try D(1) except on E: EStackOverflow do PrintLn(E.Message) end;\nD(1);");
  EXPECT_EQ(deep.output, "Call depth limit of 1000 reached\n");
  EXPECT_EQ(deep.run.errorClass, "EStackOverflow");
  EXPECT_EQ(deep.run.errorText, "Call depth limit of 1000 reached [line 1, column 50]");
}

// Folded constants and run-time operands give the same Integer results, edge values included.
TEST(ScriptExec, FoldedIntegerOperationsEqualRunTimeOnes) {
  // The lowest Integer is spelled as a difference because 9223372036854775808 does not fit an
  // Integer before the minus is applied. 63 and 64 lie on both sides of the shift width, and the
  // negative values also serve as shift counts.
  const char* values[] = {"(-9223372036854775807 - 1)", "-7", "-1", "0", "1", "3", "63", "64",
                          "9223372036854775807"};
  const char* ops[] = {"+", "-", "*", "div", "mod", "shl", "shr", "and", "or", "xor"};
  // Builds one script with a line for each pair of values and operator. Each line compares the
  // operation on literals with the same one on x and y and prints the expression only if they
  // differ, so an output of just "done" means full agreement, and any other line names the
  // operation that failed.
  std::string body = "var x, y: Integer;\n";
  int lines = 0;
  for (const char* a : values)
    for (const char* b : values)
      for (std::string op : ops) {
        // A zero divisor gives an error and no value to compare, and would end the script before
        // its remaining lines. The std::string wrap makes this a comparison of text, not of
        // pointers.
        if ((op == "div" || op == "mod") && std::string(b) == "0") continue;
        body += "x := " + std::string(a) + "; y := " + b + "; if (" + a + " " + op + " " + b +
                ") <> (x " + op + " y) then PrintLn('" + a + " " + op + " " + b + "');\n";
        // 9 values by 9 values by 10 operators give 810 combinations; leaving out zero divisors
        // for div and mod removes 2 * 9 of them, so 792 remain.
        ++lines;
      }
  body += "PrintLn('done');";
  ExecOutcome o = runScript(body);
  EXPECT_EQ(o.messages, "");
  EXPECT_TRUE(o.run.ok) << o.run.errorText;
  EXPECT_EQ(o.output, "done\n") << lines << " comparisons";
}

// Drives Execution directly, so the C++ exception itself reaches the test with its call stack,
// instead of the RunResult that runProgram returns.
TEST(ScriptExec, ErrorsCarryPositionAndCallStack) {
  CompileResult c =
      compileScript("procedure Inner(d: Integer); begin PrintLn(1 div d) end;\nInner(0);");
  ASSERT_TRUE(c.ok());
  // The position callback holds c by reference, so the compile result has to outlive the
  // execution.
  Execution run(*c.program->code, {}, {},
                [&](SourcePos pos) { return c.program->positionText(pos); });
  try {
    run.call("DoIt");
    FAIL() << "no error";
  } catch (const Exception& error) {  // the program's own hierarchy
    EXPECT_EQ(DescribeException(error), "EDivByZero: Division by zero [line 1, column 46]");
    // A cast to a reference throws std::bad_cast if the error is of another type, which fails the
    // test instead of going on with a null pointer.
    const auto& e = dynamic_cast<const ScriptError&>(error);
    EXPECT_EQ(e.className(), "EDivByZero");
    EXPECT_EQ(e.message(), "Division by zero");
    EXPECT_EQ(e.position(), "line 1, column 46");
    EXPECT_EQ(e.callStack(),
              (std::vector<std::string>{"Inner [line 1, column 46]", "DoIt [line 2, column 1]"}));
  }
}

// Worker threads have 4 MiB stacks: unbounded recursion must end as a script exception there.
TEST(ScriptExec, UnboundedRecursionOnAWorkerStackRaises) {
  // Carries the result back from the thread. The entry point is static because pthread_create
  // takes a plain function pointer, and the object itself travels through arg.
  struct Job {
    RunResult result;
    static void* run(void* arg) {
      CompileResult c = compileScript(
          "function D(n: Integer): Integer; begin Result := D(n + 1) + 1 end;\nPrintLn(D(1));");
      if (c.ok()) static_cast<Job*>(arg)->result = runProgram(*c.program, {});
      return nullptr;
    }
  } job;
  // std::thread has no way to choose a stack size, so the thread is made with pthread attributes.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4 * 1024 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &Job::run, &job), 0);
  // The result is written by the other thread into a local of this function, so it may be read
  // only after the join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_FALSE(job.result.ok);
  // Only the class is compared, so the test holds whether the call count or the remaining stack
  // runs out first.
  EXPECT_EQ(job.result.errorClass, "EStackOverflow");
}

// The bodies cover an empty loop, a loop with a body and plain recursion without any loop, so both
// loop passes and calls have to look at the flag.
TEST(ScriptExec, StopFlagEndsEndlessLoopsAndRecursion) {
  for (const char* body : {"while True do ;", "var i := 0; while i >= 0 do i += 0;",
                           "function Fib(n: Integer): Integer; begin if n < 2 then Result := n "
                           "else Result := Fib(n - 1) + "
                           "Fib(n - 2) end; PrintLn(Fib(100));"}) {
    std::atomic<bool> stop{true};  // looked at within the first 1024 loop passes or calls
    CompileResult c = compileScript(body);
    ASSERT_TRUE(c.ok()) << body;
    RunLimits limits;
    // The limits keep a pointer to the flag, not its value, so the flag must live as long as the
    // run.
    limits.stop = &stop;
    EXPECT_THROW(
        {
          try {
            runProgram(*c.program, {}, limits);
          } catch (const ScriptAbort& e) {
            EXPECT_STREQ(e.what(), "Script stopped: server is stopping");
            // Passing the exception on lets EXPECT_THROW check its type after the text has been
            // compared; without this line the macro would see no exception and fail.
            throw;
          }
        },
        ScriptAbort)
        << body;
  }
}

// A failed allocation ends the run as a stop: no script handler and no host handler of
// std::exception sees it; finally blocks still run.
TEST(ScriptExec, OutOfMemoryEndsTheRunAsAStop) {
  // Keeps the stop out of reach of a catch for std::exception. Deriving ScriptAbort from it would
  // let ordinary host handlers swallow a stop, and this line then no longer compiles.
  static_assert(!std::is_base_of_v<std::exception, ScriptAbort>);
  // 5000000000 is above 2^32 = 4294967296. The array asks for 2^62 Integers, and at 8 bytes or
  // more each that is at least 2^65 bytes, more than a 64-bit size can express.
  for (const char* grow : {"var s: String; SetLength(s, 5000000000);",  // beyond 32-bit lengths
                           "var a: array of Integer; SetLength(a, 4611686018427387904);"}) {
    std::string output;
    // The growing statement sits inside both an except and a finally block, so the output tells
    // which of them ran: "caught" would mean that a script handler saw the failure.
    CompileResult c =
        compileScript(std::string("try try ") + grow +
                      " except PrintLn('caught') end finally PrintLn('finally') end;");
    ASSERT_TRUE(c.ok()) << grow;
    try {
      runProgram(*c.program, [&](std::u16string_view s) { output += toUtf8(s); });
      ADD_FAILURE() << "not stopped: " << grow;
    } catch (const std::exception& e) {
      ADD_FAILURE() << grow << ": " << e.what();
    } catch (const ScriptAbort& e) {
      EXPECT_STREQ(e.what(), "Out of memory") << grow;
    }
    EXPECT_EQ(output, "finally\n") << grow;
  }
}

TEST(ScriptExec, OrderingUsesTheInstalledCollationAndEqualityStaysExact) {
  // A collation that reverses code-unit order shows which operators use it.
  setCollation([](const char16_t* a, size_t an, const char16_t* b, size_t bn) {
    // compare gives a negative number when a comes first; the minus sign turns that round, so 'a'
    // < 'b' becomes False. Equality ignores the comparator and still compares exactly.
    return -std::u16string_view(a, an).compare(std::u16string_view(b, bn));
  });
  ExecOutcome o =
      runScript("PrintLn('a' < 'b'); PrintLn('b' >= 'a'); PrintLn('a' = 'a'); PrintLn('a' <> 'b')");
  // The comparator is not tied to one run, so it is taken out before the checks; otherwise later
  // tests would order strings backwards.
  setCollation(nullptr);
  EXPECT_EQ(o.output, "False\nFalse\nTrue\nTrue\n");
}

TEST(ScriptExec, GlobalsStartAtTheirValuesAndFailuresAreReported) {
  // Outside a program's declarations the names do not exist; semantic errors are all collected.
  ExecOutcome missing = runScript("PrintLn(G + IntToStr(N));");
  // Both unknown names come from a single compile, which shows that the first semantic error does
  // not end the search.
  EXPECT_EQ(missing.messages,
            "Error: Unknown name \"G\" [line 1, column 9]\nError: Unknown name \"N\" [line 1, "
            "column 22]");
  CompileResult c = compileProgram(
      "var G := 'g'; N: Integer;\nfunction Z: Integer; begin Result := 0 end;\nvar Bad := 1 div "
      "Z;\n"
      "procedure DoIt; begin PrintLn(G + IntToStr(N) + IntToStr(Bad)) end;");
  ASSERT_TRUE(c.ok());
  RunResult r = runProgram(*c.program, {});
  EXPECT_EQ(r.errorClass, "EDivByZero");
  EXPECT_EQ(r.errorText, "Division by zero [line 3, column 14]");
}

// A clock that moves on 100 ms at every reading: a deadline comes without waiting for it.
class SteppingClock : public Clock {
 public:
  TDateTime Now() override { return 0; }
  // The step is added before the value is returned, so the first reading is 100 and no two
  // readings are equal. Simulated time passes only through readings and SleepMs, which moves it on
  // without waiting.
  int64_t MonotonicMs() override { return ms_ += 100; }
  void SleepMs(int64_t ms) override { ms_ += ms; }

 private:
  std::atomic<int64_t> ms_{0};
};

TEST(ScriptExec, DeadlineStopsTheRunWithItsLimitInTheMessage) {
  SteppingClock clock;
  // Replaces the clock the engine reads and keeps the former one, which has to go back because the
  // stepping clock is a local of this test.
  Clock* previous = TEST_SetClock(&clock);
  // One body for each loop form, and one whose condition reads an array element. The for loop does
  // have an end, but so far off that only the deadline can finish it in reasonable time.
  for (const char* body : {"while True do ;", "var n := 0; repeat n += 1 until n < 0;",
                           "var a := [1, 2]; var i := 0; while a[i] > 0 do i += 0;",
                           "var n := 0; for var i := 0 to 2000000000 do n += 1;"}) {
    CompileResult c = compileScript(body);
    ASSERT_TRUE(c.ok()) << body;
    RunLimits limits;
    // This reading moves the clock as well: if it returns 100, the deadline is 2100. The next
    // reading gives 200 and leaves 1900 ms, and the twentieth one after this reaches the deadline.
    limits.deadlineMs = MonotonicMs() + 2000;  // whole seconds left at the start
    try {
      runProgram(*c.program, {}, limits);
      ADD_FAILURE() << "not stopped: " << body;
    } catch (const ScriptAbort& e) {
      EXPECT_STREQ(e.what(), "Script stopped: time limit of 2 s exceeded") << body;
    }
  }
  TEST_SetClock(previous);
}

// Strings, records and static arrays are values even where blocks are shared until written.
TEST(ScriptExec, ValuesStayIndependentThroughVarParametersAndNesting) {
  // CopyThenSet and Rename copy the whole record while a var parameter still refers into it, and
  // write through the parameter afterwards. The copy in g2 must keep the old value although its
  // source changes after the copy was taken.
  const char* prelude =
      "type TRec = record Name: String; Vals: array[0..2] of Integer; end;\n"
      "type TOuter = record Inner: TRec; N: Integer; end;\n"
      "var g, g2: TRec;\n"
      "procedure CopyThenSet(var x: Integer); begin g2 := g; x := 5; end;\n"
      "procedure Grow(var s: String); begin s := s + 'x'; s += 'y'; end;\n"
      "procedure Rename(var r: TRec); begin g2 := r; r.Name := 'new'; end;\n";
  // Dynamic arrays are the exception to the value rule: d := arr shares the elements, so a name
  // set through d shows in arr, while Copy(arr) makes separate ones, so e[1].Vals[2] := 4 leaves
  // arr[1].Vals[2] at 0. Taking one record out of an array copies it, which is why r keeps 'z'.
  const ExecCase cases[] = {
      {"var a, b: TOuter; a.Inner.Vals[1] := 7; a.Inner.Name := 'a'; b := a;\n"
       "b.Inner.Vals[1] := 9; b.Inner.Name := 'b';\n"
       "PrintLn(IntToStr(a.Inner.Vals[1]) + a.Inner.Name + IntToStr(b.Inner.Vals[1]) + "
       "b.Inner.Name)",
       "7a9b\n"},
      {"g.Vals[0] := 1; CopyThenSet(g.Vals[0]); PrintLn(g.Vals[0]); PrintLn(g2.Vals[0])", "5\n1\n"},
      {"g.Name := 'old'; Rename(g); PrintLn(g.Name + ' ' + g2.Name)", "new old\n"},
      {"var s := 'ab'; var t := s; Grow(s); PrintLn(s + ' ' + t)", "abxy ab\n"},
      {"var s := 'ab'; s := s + s; s += s; PrintLn(s)", "abababab\n"},
      {"var u := 'hello'; var w := u; u[1] := 'J'; PrintLn(u + w)", "Jellohello\n"},
      {"var arr: array of TRec; SetLength(arr, 2); arr[0].Name := 'z'; var r := arr[0];\n"
       "arr[0].Name := 'q'; PrintLn(r.Name + arr[0].Name)",
       "zq\n"},
      {"var arr: array of TRec; SetLength(arr, 2); var d := arr; d[1].Name := 'shared';\n"
       "var e := Copy(arr); e[1].Vals[2] := 4; PrintLn(arr[1].Name + IntToStr(arr[1].Vals[2]))",
       "shared0\n"},
      {"var m: array[1..2] of TRec; m[1].Name := 'm'; var n := m; n[1].Name := 'n';\n"
       "PrintLn(m[1].Name + n[1].Name)",
       "mn\n"},
  };
  for (const ExecCase& c : cases) {
    ExecOutcome o = runScript(std::string(prelude) + c.body);
    EXPECT_EQ(o.messages, "") << c.body;
    EXPECT_TRUE(o.run.ok) << c.body << " -> " << o.run.errorText;
    EXPECT_EQ(o.output, c.expected) << c.body;
  }
}

// A var or out argument inside an array or a record stays valid while the callee resizes, replaces
// or frees what holds it (the sanitizer build reports a stray write). A dynamic array's element is
// written back at the end of the call if the array still has that index; a record or static array
// replaced as a whole keeps the write in the old copy, so it is lost.
TEST(ScriptExec, VarArgumentsSurviveTheCalleeChangingTheirContainer) {
  // The helpers grow a global array while an element of it is passed as a var argument or used as
  // the place of a built-in. Adding 100 or 1000 elements makes it very likely that the storage
  // moves, so an address kept from before the call would be stale.
  const char* prelude =
      "type TR = record X: Integer; S: String; A: array of Integer; end;\n"
      "type TColor = (Red, Green, Blue);\n"
      "var a: array of Integer; rs: array of TR; r: TR; m: array of array of Integer;\n"
      "var sets: array of set of TColor; names: array of String;\n"
      "procedure Grow(var x: Integer); begin for var i := 1 to 1000 do a.Add(i); x := 5; end;\n"
      "procedure Inner(var x: Integer); begin a.Add(1); x += 10; end;\n"
      "function More: Integer; begin for var i := 1 to 100 do a.Add(i); Result := 3; end;\n"
      "function Shift: Integer; begin for var i := 1 to 100 do rs.Add(r); Result := 2; end;\n";
  // In the row that passes y on, a[0] starts at 1, Inner adds 10 through y and the caller adds 1,
  // giving 12. In the row parameter case [1, 2] becomes [7, 1, 2], then [7, 2] after Delete(1),
  // then [7, 2, 0] after SetLength, printed as 720. Inc(a[0], More) first lets More grow the array
  // to 101 elements, then adds 3 to 1.
  const ExecCase cases[] = {
      {"SetLength(a, 1); Grow(a[0]); PrintLn(a[0]); PrintLn(Length(a))", "5\n1001\n"},
      // r is replaced as a whole: the write goes to the record r held before.
      {"procedure Q(var x: String); var t: TR; begin r := t; x := 'abc'; end;\n"
       "r.S := 'q'; Q(r.S); PrintLn('[' + r.S + ']')",
       "[]\n"},
      {"procedure Q(var x: String); var t: TR; begin rs[0] := t; x := 'lost'; end;\n"
       "SetLength(rs, 1); rs[0].S := 'keep'; Q(rs[0].S); PrintLn('[' + rs[0].S + ']')",
       "[]\n"},
      // The index is gone: the write is dropped; then it lands in what has that index now.
      {"procedure Q(var x: Integer); begin a.Delete(0, Length(a)); x := 7; end;\n"
       "SetLength(a, 3); Q(a[2]); PrintLn(Length(a))",
       "0\n"},
      {"procedure Q(var x: Integer); begin a.Clear; a.Add(10); a.Add(20); x := 7; end;\n"
       "SetLength(a, 2); Q(a[1]); PrintLn(IntToStr(a[0]) + ' ' + IntToStr(a[1]))",
       "10 7\n"},
      {"procedure Q(var x: Integer); var e: array of Integer; begin a := e; x := 3; end;\n"
       "SetLength(a, 2); Q(a[1]); PrintLn(Length(a))",
       "0\n"},
      {"procedure Q(out s: String); begin for var i := 1 to 100 do names.Add('n'); s := s + 'o'; "
       "end;\n"
       "SetLength(names, 1); names[0] := 'old'; Q(names[0]); "
       "PrintLn(names[0] + IntToStr(Length(names)))",
       "o101\n"},
      // A field of a record element is the field itself: writes show at once.
      {"procedure Q(var x: Integer); begin for var i := 1 to 100 do rs.Add(r); x := 9; "
       "PrintLn(rs[0].X); end;\n"
       "SetLength(rs, 1); Q(rs[0].X); PrintLn(rs[0].X)",
       "9\n9\n"},
      {"procedure Q(var x: TR); begin for var i := 1 to 100 do rs.Add(r); x.S := 'w'; end;\n"
       "SetLength(rs, 1); var keep := rs[0]; Q(rs[0]); PrintLn(rs[0].S + '|' + keep.S + '|' + "
       "IntToStr(Length(rs)))",
       "w||101\n"},
      {"procedure Q(var x: Integer); begin for var i := 1 to 100 do r.A.Add(i); x := 8; end;\n"
       "SetLength(r.A, 1); Q(r.A[0]); PrintLn(IntToStr(r.A[0]) + ' ' + IntToStr(Length(r.A)))",
       "8 101\n"},
      {"procedure Q(var x: Integer); begin for var i := 1 to 100 do m[1].Add(i); SetLength(m, 50); "
       "x := 6; end;\n"
       "SetLength(m, 2, 2); Q(m[1][0]); PrintLn(IntToStr(m[1][0]) + ' ' + IntToStr(Length(m[1])) "
       "+ ' ' + IntToStr(Length(m)))",
       "6 102 50\n"},
      // Passed on: as a var parameter, and as an element of one.
      {"procedure Q(var y: Integer); begin for var i := 1 to 100 do a.Add(i); Inner(y); y += 1; "
       "end;\n"
       "SetLength(a, 1); a[0] := 1; Q(a[0]); PrintLn(a[0])",
       "12\n"},
      {"procedure Q(var arr: array of Integer); begin Inner(arr[0]); end;\n"
       "SetLength(a, 1); a[0] := 1; Q(a); PrintLn(IntToStr(a[0]) + ' ' + IntToStr(Length(a)))",
       "11 2\n"},
      {"function Q(var x: Integer): Integer; begin a.Add(0); x += 1; Result := x * 10; end;\n"
       "SetLength(a, 1); PrintLn(Q(a[0])); PrintLn(a[0])",
       "10\n1\n"},
      {"procedure Q(var x: Integer); begin for var i := 1 to 100 do a.Add(i); Inc(x, 2); Dec(x); "
       "end;\n"
       "SetLength(a, 1); a[0] := 5; Q(a[0]); PrintLn(a[0])",
       "6\n"},
      {"procedure Q(var s: set of TColor); begin sets.Add([]); Include(s, Green); Exclude(s, Red); "
       "end;\n"
       "SetLength(sets, 1); sets[0] := [Red]; Q(sets[0]); PrintLn(Green in sets[0]); "
       "PrintLn(Red in sets[0])",
       "True\nFalse\n"},
      {"procedure Q(var row: array of Integer); begin SetLength(m, 40); row.Insert(0, 7); "
       "row.Delete(1); SetLength(row, 3); end;\n"
       "SetLength(m, 1); m[0].Add(1); m[0].Add(2); Q(m[0]);\n"
       "PrintLn(IntToStr(m[0][0]) + IntToStr(m[0][1]) + IntToStr(m[0][2]) + ' ' + "
       "IntToStr(Length(m[0])))",
       "720 3\n"},
      {"procedure Q(var x, y: Integer); var t: Integer; begin a.Add(0); t := x; x := y; y := t; "
       "end;\n"
       "SetLength(a, 2); a[0] := 1; a[1] := 2; Q(a[0], a[1]); PrintLn(IntToStr(a[0]) + "
       "IntToStr(a[1]))",
       "21\n"},
      {"var g, h: array[0..1] of array[0..1] of Integer;\n"
       "procedure Q(var x: Integer); begin h := g; x := 1; PrintLn(h[1][0]); end;\n"
       "Q(g[1][0]); PrintLn(IntToStr(g[1][0]) + ' ' + IntToStr(h[1][0]))",
       "0\n1 0\n"},
      // Built-ins taking a place evaluate their values before the place.
      {"SetLength(a, 1); a[0] := 1; Inc(a[0], More); PrintLn(IntToStr(a[0]) + ' ' + "
       "IntToStr(Length(a)))",
       "4 101\n"},
      {"SetLength(rs, 1); rs[0].A.Add(5); rs[0].A.Insert(0, Shift); SetLength(rs[0].A, Shift);\n"
       "PrintLn(IntToStr(rs[0].A[0]) + IntToStr(rs[0].A[1]) + ' ' + IntToStr(Length(rs)))",
       "25 201\n"},
      // Written back also when the callee raises.
      {"procedure Q(var x: Integer); begin for var i := 1 to 100 do a.Add(i); x := 4; raise "
       "Exception.Create('e'); end;\n"
       "SetLength(a, 1); try Q(a[0]) except on E: Exception do PrintLn(E.Message) end; "
       "PrintLn(a[0])",
       "e\n4\n"},
  };
  for (const ExecCase& c : cases) {
    ExecOutcome o = runScript(std::string(prelude) + c.body);
    // Only errors are refused here, because the shared prelude declares globals that many rows
    // leave unused.
    EXPECT_EQ(o.messages.find("Error"), std::string::npos) << o.messages;  // hints: unused globals
    EXPECT_TRUE(o.run.ok) << c.body << " -> " << o.run.errorText;
    EXPECT_EQ(o.output, c.expected) << c.body;
  }
  // Stopped inside the call: the run ends cleanly.
  std::atomic<bool> stop{true};
  // The script adds an element on each pass, so the array changes under the var argument when the
  // stop comes. The flag is up from the start, which keeps the number of passes and the memory
  // used small.
  CompileResult c = compileScript(
      std::string(prelude) +
      "procedure Q(var x: Integer); begin while True do begin a.Add(1); x += 1; end; end;\n"
      "SetLength(a, 1); Q(a[0]);");
  ASSERT_TRUE(c.ok());
  RunLimits limits;
  limits.stop = &stop;
  EXPECT_THROW(runProgram(*c.program, {}, limits), ScriptAbort);
}

// An operand read in place keeps its value while a later operand's routine replaces the variable.
TEST(ScriptExec, OperandsReadInPlaceSurviveLaterCalls) {
  // Str2 and Two change s from 'ab1' to 'x2', and Drop empties a. Each is called after s or a has
  // been named as an operand, so the row shows whether the old value was held.
  const char* prelude =
      "var s := 'ab' + IntToStr(1); var a: array of Integer;\n"
      "function Str2: String; begin s := 'x' + IntToStr(2); Result := 'ab1'; end;\n"
      "function Two: Integer; begin s := 'x' + IntToStr(2); Result := 2; end;\n"
      "function Drop: Integer; var e: array of Integer; begin a := e; Result := 1; end;\n";
  // s = Str2() is True only when the left side is still 'ab1', and s[Two()] gives b from 'ab1',
  // where the new s would give 2. In the last row Copy works on the old three elements from index
  // 1, so c is [0, 7] although a is empty by then.
  const ExecCase cases[] = {
      {"PrintLn(s = Str2())", "True\n"},
      {"PrintLn(s in ['q', Str2()])", "True\n"},
      {"PrintLn(s[Two()])", "b\n"},
      {"PrintLn(Copy(s, Two(), 2) + ' ' + s)", "b1 x2\n"},
      {"SetLength(a, 3); a[2] := 7; var c := Copy(a, Drop()); PrintLn(IntToStr(Length(c)) + ' ' + "
       "IntToStr(c[1]) + ' ' + IntToStr(Length(a)))",
       "2 7 0\n"},
  };
  for (const ExecCase& c : cases) {
    ExecOutcome o = runScript(std::string(prelude) + c.body);
    EXPECT_TRUE(o.run.ok) << c.body << " -> " << o.run.errorText;
    EXPECT_EQ(o.output, c.expected) << c.body << "\n" << o.messages;
  }
}

// Frames hold counted values; leaving by Exit, Break or an exception releases them
// (the sanitizer build reports what is not).
TEST(ScriptExec, ManagedSlotsAreReleasedOnEveryWayOut) {
  // F(1) leaves by the exception, F(2) and F(3) by Exit, each while an array, a record and strings
  // are held. That gives 2x!, 3x! and a count of 1. The second row leaves a loop by Break with a
  // Variant holding a fresh string.
  const ExecCase cases[] = {
      {"function F(n: Integer): String;\n"
       "var a: array of String; r: record S: String; end;\n"
       "begin SetLength(a, 3); a[0] := IntToStr(n) + 'x'; r.S := a[0];\n"
       "  if n > 1 then Exit(r.S + '!'); raise Exception.Create(r.S) end;\n"
       "var k := 0;\n"
       "for var i := 1 to 3 do try PrintLn(F(i)) except on E: Exception do k += 1 end;\n"
       "PrintLn(k)",
       "2x!\n3x!\n1\n"},
      {"var v: Variant := 'text';\n"
       "while True do begin var s := v + '!'; if Length(String(s)) > 0 then Break end;\n"
       "PrintLn(v)",
       "text\n"},
  };
  expectOutputs(std::begin(cases), std::end(cases));
}

// One compiled program serves runs on several threads at once: literals and default
// aggregates it holds are shared by all of them.
TEST(ScriptExec, OneProgramRunsOnSeveralThreadsAtOnce) {
  // Index i mod 2 reaches both array elements, and each ends as 'lit' + 'lit'. With 100 times 'ab'
  // in s the line is 200 followed by four times lit. A shared literal changed by one thread would
  // show in the text of another.
  CompileResult c = compileScript(
      "type TRec = record S: String; A: array[0..1] of String; end;\n"
      "var r: TRec; var t := 'lit';\n"
      "for var i := 1 to 2000 do begin r.S := 'lit'; r.A[i mod 2] := r.S + t; t := 'lit' end;\n"
      "var s := ''; for var i := 1 to 100 do s += 'ab';\n"
      "PrintLn(IntToStr(Length(s)) + r.A[0] + r.A[1]);");
  ASSERT_TRUE(c.ok());
  // Sized before any thread starts: each thread holds a reference to its own element, and growing
  // the vector later would leave those references dangling.
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  for (auto& out : outputs)
    threads.emplace_back([&c, &out] {
      for (int k = 0; k < 20; ++k) {
        out.clear();
        runProgram(*c.program, [&](std::u16string_view s) { out += toUtf8(s); });
      }
    });
  // The strings are read only after all threads have ended, as nothing else orders their writes
  // with these reads.
  for (auto& t : threads) t.join();
  for (auto& out : outputs) EXPECT_EQ(out, "200litlitlitlit\n");
}

// The conversions as they were before ASCII runs were copied whole: the
// reference the fast ones (runs checked a word at a time, also between other
// letters) must match unit for unit.
std::string referenceUtf8(std::u16string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    uint32_t c = s[k];
    // A pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
    // length test comes before the look at the next unit, so a high surrogate at the very end
    // counts as unpaired. The extra step of k uses up the second half.
    if (c >= 0xD800 && c < 0xDC00 && k + 1 < s.size() && s[k + 1] >= 0xDC00 && s[k + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[k + 1] - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c < 0xE000) {
      // An unpaired half of either kind turns into U+FFFD and so takes three bytes, EF BF BD.
      c = 0xFFFD;
    }
    // The value decides the width: 0x416 takes two bytes, D0 96; 0x20AC three, E2 82 AC; 0x1F600
    // four, F0 9F 98 80. Each byte after the first carries six bits.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string referenceUtf16(std::string_view s) {
  std::u16string out;
  for (size_t k = 0; k < s.size();) {
    auto b = static_cast<unsigned char>(s[k]);
    // The top bits of the first byte give the number of bytes that follow: 110 means one, 1110
    // two, 11110 three. A byte that cannot start a sequence, such as 0x96, gives -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // The last byte of the sequence, at k + extra, must lie within the text; the added 1 lets a
    // final ASCII byte through. The test for a negative count stands first, since adding -1 to an
    // unsigned index would wrap at k = 0.
    if (extra < 0 || k + extra >= s.size() + (extra == 0 ? 1 : 0)) {
      out += u'\uFFFD';
      // Just one byte is skipped, so the rest of a cut sequence is looked at again: E2 82 at the
      // end of the text gives two U+FFFD, not one.
      ++k;
      continue;
    }
    // The mask drops the length bits of the first byte: 0x1F, 0x0F or 0x07 for one, two or three
    // following bytes. For D0 96 this leaves 0x10, and 0x10 << 6 | 0x16 is 0x416.
    uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int j = 1; j <= extra; ++j) c = (c << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
    k += extra + 1;
    if (c >= 0x10000) {
      // Splits a value above 0xFFFF into two halves of ten bits: 0x1F600 less 0x10000 is 0xF600,
      // whose upper part 0x3D gives D83D and whose lower part 0x200 gives DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

TEST(ScriptExec, TextConversionsMatchTheReferenceOnRandomTexts) {
  // ASCII runs broken by units of every width, surrogates (paired or not) and stray bytes.
  const std::u16string units = {u'a',  u'Z',  u'0',   u'~',   0x7F,   0x80,   0xE9,   0x416,
                                0x7FF, 0x800, 0x20AC, 0xFFFD, 0xD83D, 0xDE00, 0xD800, 0xDFFF};
  // A fixed seed gives the same texts on each run, so the round number in a failure is enough to
  // find the text again.
  std::mt19937 rng(7801);
  for (int round = 0; round < 20000; ++round) {
    std::u16string wide;
    std::string narrow;
    for (int part = 0; part < 3; ++part) {
      // Runs of 0 to 23 letters end before, at and after the borders of machine words, where a
      // conversion that works a word at a time changes its path.
      const size_t ascii = rng() % 24;
      for (size_t i = 0; i < ascii; ++i) {
        wide += static_cast<char16_t>('a' + rng() % 26);
        narrow += static_cast<char>('a' + rng() % 26);
      }
      const size_t cyrillic = rng() % 8;  // a word of two-byte letters, in both forms
      for (size_t i = 0; i < cyrillic; ++i) {
        const char16_t letter = static_cast<char16_t>(0x410 + rng() % 64);
        wide += letter;
        narrow += referenceUtf8(std::u16string(1, letter));
      }
      const size_t mixed = rng() % 12;
      for (size_t i = 0; i < mixed; ++i) {
        // About half of these units come from the list of edge values and the rest are any 16-bit
        // value, so halves of pairs turn up both together and alone. In narrow about one byte in
        // three is random, which breaks sequences at arbitrary places.
        wide += rng() % 2 ? units[rng() % units.size()] : static_cast<char16_t>(rng());
        narrow += static_cast<char>(rng() % 3 ? 'a' + rng() % 26 : rng());
      }
    }
    // Adds the encoded form of wide behind the broken bytes, so that narrow also holds well-formed
    // sequences of up to four bytes.
    narrow += referenceUtf8(wide);
    const std::string utf8 = referenceUtf8(wide);
    ASSERT_EQ(toUtf8(wide), utf8) << "round " << round;
    // The size must count what toUtf8 really writes: four bytes for a pair and three for an
    // unpaired half, not what the units would suggest one by one.
    ASSERT_EQ(utf8Size(wide), utf8.size()) << "round " << round;
    ASSERT_EQ(toUtf16(narrow), referenceUtf16(narrow)) << "round " << round;
  }
}

}  // namespace
}  // namespace morvanta::ds
