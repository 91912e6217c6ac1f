// The script engine against Lua 5.4 (embedded through its C API) on the same small programs (Lua's
// arrays start at 1, ours at 0: the same elements and pivots), and
// the compile time of a generated 1,000-line script.
#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "platform/script/ScriptEngine.h"

namespace {

using namespace morvanta;

// One workload written twice. run compiles both sides once, runs each untimed and throws if the
// text ours prints differs from the value Lua returns, then times them in turns. A new entry must
// therefore print just the value its Lua chunk returns, and set host when it names Counter.
struct Program {
  const char* name;
  const char* ours;   // a DoIt body that prints its result
  const char* lua;    // a chunk that returns the same result
  double goal = 1.0;  // at most this many times Lua's time
  bool host = false;  // uses the global Counter, a host object
};

// The host side of "hostcalls": a native counter, registered for scripts and for Lua.
struct Counter : ds::HostObject {
  // The name has to agree with the class in counterUnit and with the type used in the prologues.
  DS_SCRIPT_CLASS("TCounter")
  int64_t value = 0;
};

std::shared_ptr<const ds::UnitModel> counterUnit() {
  static const std::shared_ptr<const ds::UnitModel> model = [] {
    ds::UnitBuilder u("Bench");
    auto& c = u.cls("TCounter");
    c.method("Add").param("N", ds::BaseType::Integer).handler([](ds::CallInfo& ci) {
      ci.self<Counter>().value += ci.integer(0);
    });
    c.method("GetValue").returns(ds::BaseType::Integer).handler([](ds::CallInfo& ci) {
      ci.result(ci.self<Counter>().value);
    });
    // Reading Value goes through the GetValue handler, so the second loop of hostcalls crosses
    // into native code on each pass, as c:value() does in Lua.
    c.property("Value", ds::BaseType::Integer).read("GetValue");
    return std::move(u).build();
  }();
  return model;
}

int luaCounterAdd(lua_State* L) {
  // Argument 1 is the object before the colon in c:add(i). luaL_checkudata raises a Lua error
  // unless it is a userdata with the Counter metatable, so no other type gets past the cast.
  auto* v = static_cast<int64_t*>(luaL_checkudata(L, 1, "Counter"));
  *v += luaL_checkinteger(L, 2);
  return 0;
}
int luaCounterValue(lua_State* L) {
  auto* v = static_cast<int64_t*>(luaL_checkudata(L, 1, "Counter"));
  lua_pushinteger(L, *v);
  return 1;
}
int luaNewCounter(lua_State* L) {
  // The int64_t lives in memory owned by Lua's collector, so nothing here frees it. Without the
  // metatable set below, luaL_checkudata would reject it.
  auto* v = static_cast<int64_t*>(lua_newuserdatauv(L, sizeof(int64_t), 0));
  *v = 0;
  luaL_setmetatable(L, "Counter");
  return 1;
}
void registerLuaCounter(lua_State* L) {
  luaL_newmetatable(L, "Counter");
  lua_newtable(L);
  lua_pushcfunction(L, luaCounterAdd);
  lua_setfield(L, -2, "add");
  lua_pushcfunction(L, luaCounterValue);
  lua_setfield(L, -2, "value");
  // The method table is on top and the metatable under it, so this sets __index on the metatable
  // and pops the methods; c:add is then found through __index. The pop that follows removes the
  // metatable, which the registry keeps.
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  lua_register(L, "newcounter", luaNewCounter);
}

// Each pair must do equal work on equal data. Integers need 64 bits: the products in sort reach
// nearly 2147483648 * 1103515245, about 2.4e18. Its first pivot is index 49999 of 0 to 99999 in
// ours and 50000 of 1 to 100000 in Lua, the same element. Both sides of hostcalls get a new
// counter on each run, so repeated rounds give the same value.
const Program kPrograms[] = {
    {"intloop",
     "var s := 0;\n"
     "for var i := 1 to 20000000 do s := (s + i * i) mod 1000003;\n"
     "PrintLn(s);\n",
     "local s = 0\n"
     "for i = 1, 20000000 do s = (s + i * i) % 1000003 end\n"
     "return s\n"},
    {"strbuild",
     "var s := '';\n"
     "for var i := 1 to 300000 do s += IntToStr(i) + ';';\n"
     "var n := 0;\n"
     "for var i := 1 to 1000000 do\n"
     "  if Copy(s, i mod 1000 + 1, 3) = '123' then n += 1;\n"
     "PrintLn(n);\n",
     "local t = {}\n"
     "for i = 1, 300000 do t[#t + 1] = tostring(i) .. ';' end\n"
     "local s = table.concat(t)\n"
     "local n = 0\n"
     "for i = 1, 1000000 do\n"
     "  local k = i % 1000 + 1\n"
     "  if string.sub(s, k, k + 2) == '123' then n = n + 1 end\n"
     "end\n"
     "return n\n"},
    {"calls",
     "function Fib(n: Integer): Integer;\n"
     "begin\n"
     "  if n < 2 then Result := n else Result := Fib(n - 1) + Fib(n - 2);\n"
     "end;\n"
     "PrintLn(Fib(30));\n",
     "local function fib(n)\n"
     "  if n < 2 then return n end\n"
     "  return fib(n - 1) + fib(n - 2)\n"
     "end\n"
     "return fib(30)\n"},
    {"arrays",
     "var sieve: array of Boolean;\n"
     "SetLength(sieve, 5000001);\n"
     "var count := 0;\n"
     "for var i := 2 to 5000000 do\n"
     "  if not sieve[i] then begin\n"
     "    count += 1;\n"
     "    var j := i * i;\n"
     "    while j <= 5000000 do begin sieve[j] := True; j += i; end;\n"
     "  end;\n"
     "var a: array of Integer;\n"
     "SetLength(a, 1000000);\n"
     "for var i := 0 to 999999 do a[i] := i * 3;\n"
     "var sum := 0;\n"
     "for var i := 0 to 999999 do sum += a[i];\n"
     "PrintLn(count + sum);\n",
     "local n = 5000000\n"
     "local sieve = {}\n"
     "for i = 1, n do sieve[i] = false end\n"
     "local count = 0\n"
     "for i = 2, n do\n"
     "  if not sieve[i] then\n"
     "    count = count + 1\n"
     "    local j = i * i\n"
     "    while j <= n do sieve[j] = true; j = j + i end\n"
     "  end\n"
     "end\n"
     "local a = {}\n"
     "for i = 1, 1000000 do a[i] = (i - 1) * 3 end\n"
     "local sum = 0\n"
     "for i = 1, 1000000 do sum = sum + a[i] end\n"
     "return count + sum\n"},
    {"sort",
     "procedure QuickSort(var a: array of Integer; lo, hi: Integer);\n"
     "begin\n"
     "  while lo < hi do begin\n"
     "    var p := a[(lo + hi) div 2];\n"
     "    var i := lo;\n"
     "    var j := hi;\n"
     "    while i <= j do begin\n"
     "      while a[i] < p do i += 1;\n"
     "      while a[j] > p do j -= 1;\n"
     "      if i <= j then begin\n"
     "        var t := a[i]; a[i] := a[j]; a[j] := t;\n"
     "        i += 1; j -= 1;\n"
     "      end;\n"
     "    end;\n"
     "    if j - lo < hi - i then begin QuickSort(a, lo, j); lo := i; end\n"
     "    else begin QuickSort(a, i, hi); hi := j; end;\n"
     "  end;\n"
     "end;\n"
     "var a: array of Integer;\n"
     "SetLength(a, 100000);\n"
     "var seed := 12345;\n"
     "for var i := 0 to 99999 do begin\n"
     "  seed := (seed * 1103515245 + 12345) mod 2147483648;\n"
     "  a[i] := seed mod 1000000;\n"
     "end;\n"
     "QuickSort(a, 0, 99999);\n"
     "var check := 0;\n"
     "for var i := 0 to 99999 do check := (check * 31 + a[i]) mod 1000000007;\n"
     "PrintLn(check);\n",
     "local function quicksort(a, lo, hi)\n"
     "  while lo < hi do\n"
     "    local p = a[(lo + hi) // 2]\n"
     "    local i, j = lo, hi\n"
     "    while i <= j do\n"
     "      while a[i] < p do i = i + 1 end\n"
     "      while a[j] > p do j = j - 1 end\n"
     "      if i <= j then\n"
     "        a[i], a[j] = a[j], a[i]\n"
     "        i = i + 1; j = j - 1\n"
     "      end\n"
     "    end\n"
     "    if j - lo < hi - i then quicksort(a, lo, j); lo = i\n"
     "    else quicksort(a, i, hi); hi = j end\n"
     "  end\n"
     "end\n"
     "local a = {}\n"
     "local seed = 12345\n"
     "for i = 1, 100000 do\n"
     "  seed = (seed * 1103515245 + 12345) % 2147483648\n"
     "  a[i] = seed % 1000000\n"
     "end\n"
     "quicksort(a, 1, 100000)\n"
     "local check = 0\n"
     "for i = 1, 100000 do check = (check * 31 + a[i]) % 1000000007 end\n"
     "return check\n",
     1.0},
    {"hostcalls",
     "for var i := 1 to 2000000 do Counter.Add(i);\n"
     "var s := 0;\n"
     "for var i := 1 to 2000000 do s := (s + Counter.Value) mod 1000003;\n"
     "PrintLn(s);\n",
     "local c = newcounter()\n"
     "for i = 1, 2000000 do c:add(i) end\n"
     "local s = 0\n"
     "for i = 1, 2000000 do s = (s + c:value()) % 1000003 end\n"
     "return s\n",
     1.0, true},
};

struct Lua {
  lua_State* L = luaL_newstate();
  Lua() {
    if (!L) throw std::runtime_error("lua: out of memory");
    luaL_openlibs(L);
    registerLuaCounter(L);
  }
  ~Lua() { lua_close(L); }
  Lua(const Lua&) = delete;
  Lua& operator=(const Lua&) = delete;
};

ds::CompileResult compileOrThrow(const char* source, bool host = false) {
  ds::CompileOptions opt;
  if (host) {
    opt.units = {counterUnit()};
    // Declares the global that runOurs binds, so both functions need the same host flag for a
    // program; TCounter itself comes from the unit above.
    opt.prologue = "var Counter: TCounter; ";
  }
  ds::CompileResult c = ds::compileScript(source, opt);
  if (!c.ok()) {
    std::string text;
    for (auto& m : c.messages) text += m.text() + "\n";
    throw std::runtime_error("compile: " + text);
  }
  return c;
}

std::string runOurs(const ds::CompiledProgram& program, bool host = false) {
  std::string out;
  if (host) {
    ds::Execution ex(*program.code, [&](std::u16string_view s) { out += ds::toUtf8(s); });
    // A new counter per run starts from zero, which keeps the result the same in each round. The
    // Execution takes ownership of it.
    ex.setObject("Counter", new Counter, ds::Ownership::Owned);
    ex.call("DoIt");
  } else {
    ds::RunResult r = ds::runProgram(program, [&](std::u16string_view s) { out += ds::toUtf8(s); });
    if (!r.ok) throw std::runtime_error("run: " + r.errorText);
  }
  // PrintLn ends its text with a newline that Lua's result lacks; one is dropped so the two can
  // compare equal.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string runLua(Lua& lua, int chunkRef) {
  lua_rawgeti(lua.L, LUA_REGISTRYINDEX, chunkRef);
  if (lua_pcall(lua.L, 0, 1, 0) != LUA_OK) throw std::runtime_error(lua_tostring(lua.L, -1));
  // Copied into a std::string before the pop, after which Lua may collect the text. luaL_tolstring
  // pushes its string above the result, hence two values to pop; the stack must return to its
  // former height because one state serves all rounds.
  std::string out = luaL_tolstring(lua.L, -1, nullptr);
  lua_pop(lua.L, 2);
  return out;
}

// Declarations, nested routines, expressions and Cyrillic literals; exactly `lines` lines.
std::string generatedScript(int lines) {
  std::string s;
  int n = 0;
  auto line = [&](const std::string& text) {
    s += text + "\n";
    ++n;
  };
  // A block is 12 lines and is added only if it fits whole. For 1,000 lines that makes 83 blocks,
  // 996 lines, and the loop after this one fills the last four. The block number in the global
  // names keeps the declarations distinct.
  for (int block = 0; n + 12 <= lines; ++block) {
    std::string b = std::to_string(block);
    line("var total" + b + " := " + b + ";");
    line("const Title" + b + " = 'Отчёт по складу №" + b + "';");
    line("function Calc" + b + "(a, b: Integer; const s: String): Integer;");
    line("  function Inner(x: Integer): Integer;");
    line("  begin");
    line("    Result := (x * 3 + a) mod 7 - b div 2;");
    line("  end;");
    line("begin");
    line("  Result := Inner(a + b) + Length(s) * 2;");
    line("  if Result > 10 then Result := Result - 1 else Result += 1;");
    line("end;");
    line("total" + b + " := Calc" + b + "(total" + b + ", 4, Title" + b + " + 'итог');");
  }
  while (n < lines) line("PrintLn('Готово: ' + IntToStr(" + std::to_string(n) + "));");
  return s;
}

int run() {
  Lua lua;
  std::printf("%-10s %12s %12s %8s %8s %6s\n", "program", "ours s", "Lua s", "ratio", "goal",
              "met");
  for (const Program& p : kPrograms) {
    ds::CompileResult compiled = compileOrThrow(p.ours, p.host);
    // Compiles the chunk without running it and leaves it on the stack; luaL_ref then pops it into
    // the registry, so each round runs ready code, as on our side.
    if (luaL_loadstring(lua.L, p.lua) != LUA_OK) throw std::runtime_error(lua_tostring(lua.L, -1));
    int chunk = luaL_ref(lua.L, LUA_REGISTRYINDEX);
    std::string ourResult = runOurs(*compiled.program, p.host);
    std::string luaResult = runLua(lua, chunk);
    if (ourResult != luaResult)
      throw std::runtime_error(std::string(p.name) + ": results differ: " + ourResult + " vs " +
                               luaResult);
    // Rounds in turns (ours, Lua, Lua, ours, ...), so drift in machine load hits both alike.
    const auto [ours, theirs] = bench::MedianSecondsInTurns(
        [&] { return bench::Timed([&] { runOurs(*compiled.program, p.host); }); },
        [&] { return bench::Timed([&] { runLua(lua, chunk); }); });
    luaL_unref(lua.L, LUA_REGISTRYINDEX, chunk);
    // Our time over Lua's, so lower is better: 0.30 s against 0.40 s is 0.75x and meets a goal of
    // 1.0.
    const double ratio = ours / theirs;
    std::printf("%-10s %12.4f %12.4f %7.2fx", p.name, ours, theirs, ratio);
    bench::PrintGoal(p.goal, ratio <= p.goal, true);
    std::printf("\n");
  }
  std::printf("(medians of rounds in turns; ratio = our time over Lua's; load %s)\n",
              bench::LoadAverage().c_str());

  const std::string script = generatedScript(1000);
  // An untimed compile comes first, so a script error shows before the measurement and first-use
  // costs stay out of it.
  compileOrThrow(script.c_str());
  std::vector<double> times;
  for (int k = 0; k < 20; ++k)
    times.push_back(bench::Timed([&] { compileOrThrow(script.c_str()); }));
  std::sort(times.begin(), times.end());
  // With 20 sorted times the median is the mean of the tenth and eleventh, indexes 9 and 10;
  // another number of rounds needs other indexes.
  double median = (times[9] + times[10]) / 2;
  std::printf("compile 1000 lines: median %.3f ms (goal < 1.5 ms) %s\n", median * 1e3,
              median < 0.0015 ? "ok" : "above");

  // A case of 100,000 labels: duplicate detection stays n log n.
  std::string bigCase = "var k := 7;\ncase k of\n";
  // The labels are distinct, so no duplicate cuts the search short. Comparing each with all
  // earlier ones would take about 5 billion comparisons, which would show plainly in the printed
  // time.
  for (int label = 0; label < 100000; ++label) bigCase += std::to_string(label) + ": k := 1;\n";
  bigCase += "end;\n";
  double caseCompile = bench::Timed([&] { compileOrThrow(bigCase.c_str()); });
  std::printf("compile case of 100,000 labels: %.1f ms\n", caseCompile * 1e3);

  // Run set-up: an Execution over a compiled program, an empty DoIt, and its teardown.
  ds::CompileResult empty = compileOrThrow("");
  // One run is too short to time well by itself, so a batch is timed and divided: 0.2 s for 10,000
  // runs is 20 us each.
  constexpr int kRuns = 10000;
  double setup = bench::BestSeconds([&] {
    return bench::Timed([&] {
      for (int k = 0; k < kRuns; ++k) ds::runProgram(*empty.program, {});
    });
  });
  double perRun = setup / kRuns;
  std::printf("run set-up: %.2f us (goal < 50 us) %s\n", perRun * 1e6,
              perRun < 50e-6 ? "ok" : "above");

  // The same with the runner's frame: ten globals declared and bound, two objects among them.
  ds::CompileOptions frame;
  frame.units = {counterUnit()};
  // The names and types here have to match the set and get calls in the loop below.
  frame.prologue =
      "var ContentType: String; var ContentData: TCounter; var LastAction: Float; "
      "var LastTimemark: Float; var Connection: TCounter; var UserID: String; "
      "var Writer: TCounter; var Params: TCounter; var FormParams: String; var PostData: "
      "TCounter; ";
  ds::CompileResult framed = ds::compileScript("", frame);
  if (!framed.ok()) throw std::runtime_error("compile: frame");
  // Declared outside the loop because the runs borrow it: it must outlive each Execution it is
  // bound to.
  Counter shared;
  double bound = bench::BestSeconds([&] {
    return bench::Timed([&] {
      for (int k = 0; k < kRuns; ++k) {
        // Created and destroyed on each pass, so teardown falls inside the timed stretch.
        ds::Execution ex(*framed.program->code, {});
        ex.setString("ContentType", "");
        // Allocated anew on each pass because the Execution takes ownership; releaseObject at the
        // end of the pass takes it back out.
        ex.setObject("ContentData", new Counter, ds::Ownership::Owned);
        ex.setFloat("LastAction", 45413.5);
        ex.setFloat("LastTimemark", 0);
        ex.setObject("Connection", &shared, ds::Ownership::Borrowed);
        ex.setString("UserID", "42");
        ex.setObject("Writer", nullptr, ds::Ownership::Borrowed);
        ex.setObject("Params", &shared, ds::Ownership::Borrowed);
        ex.setString("FormParams", "a=1&b=2");
        ex.setObject("PostData", &shared, ds::Ownership::Borrowed);
        ex.call("DoIt");
        (void)ex.getString("ContentType");
        (void)ex.getFloat("LastTimemark");
        // Declared after ex, so it is destroyed first, while the Execution still exists.
        auto released = ex.releaseObject("ContentData");
      }
    });
  });
  std::printf("run set-up with 10 bound globals: %.2f us (goal < 50 us) %s\n", bound / kRuns * 1e6,
              bound / kRuns < 50e-6 ? "ok" : "above");
  return 0;
}

}  // namespace

int main() {
  return bench::Main("script_bench", run);
}
