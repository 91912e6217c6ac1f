// Calls of host functions: arguments into HostValues, the handler, var write-back, the result,
// and host exceptions turned into script exceptions that keep the original.
#include <cmath>

#include "platform/script/ScriptCode.h"
#include "platform/script/ScriptHost.h"

namespace morvanta::ds::xt {

namespace {

HostValue fromVariant(const VarRep* v) {
  switch (kindOf(v)) {
    case VarKind::Integer:
      return HostValue::integer(v->i);
    case VarKind::Float:
      return HostValue::number(v->f);
    case VarKind::Boolean:
      return HostValue::boolean(v->i != 0);
    case VarKind::String:
      return HostValue::string(std::u16string(v->s.view()));
    default:
      return HostValue{};
  }
}

VarRef toVariant(const HostValue& v) {
  switch (v.kind) {
    case BaseType::Integer:
      return varInt(v.i);
    case BaseType::Float:
      return varFloat(v.f);
    case BaseType::Boolean:
      return varBool(v.i != 0);
    case BaseType::String:
      return varStr(Str::make(v.s));
    default:
      return VarRef();
  }
}

HostValue readSlot(const Slot& s, BaseType t) {
  switch (t) {
    case BaseType::Integer:
      return HostValue::integer(s.i);
    case BaseType::Float:
      return HostValue::number(s.f);
    case BaseType::Boolean:
      return HostValue::boolean(s.i != 0);
    case BaseType::String:
      return HostValue::string(std::u16string(viewOf(s.s)));
    default:
      return fromVariant(s.v);
  }
}

HostValue evalArg(const Node* a, Frame& f, BaseType t) {
  switch (t) {
    case BaseType::Integer:
      return HostValue::integer(evI(a, f));
    case BaseType::Float:
      return HostValue::number(evF(a, f));
    case BaseType::Boolean:
      return HostValue::boolean(evB(a, f));
    case BaseType::String:
      return HostValue::string(std::u16string(evS(a, f).view()));
    default: {
      VarRef v = evV(a, f);
      return fromVariant(v.get());
    }
  }
}

// The class of a host exception: its own run-time class name when it is a built-in one.
ExcClass classOf(const std::exception& e) {
  auto* named = dynamic_cast<const morvanta::Exception*>(&e);
  if (!named) return ExcClass::Exception;
  std::string_view name = named->ClassName();
  for (int k = 0; k < static_cast<int>(ExcClass::TObject); ++k)
    if (name == excClassName(static_cast<ExcClass>(k))) return static_cast<ExcClass>(k);
  return ExcClass::Exception;
}

[[noreturn]] void raiseHost(Frame& f, const std::exception& e, SourcePos pos) {
  auto* o = new ObjRep;
  ObjRef obj = ObjRef::adopt(o);
  o->cls = classOf(e);
  o->message = Str::make(toUtf16(e.what()));
  o->pos = pos;
  o->callStack = callStackOf(f, pos);
  o->original = std::current_exception();
  throw ScriptThrow{std::move(obj)};
}

// Stores the handler's value into a var argument's slot, converted to the parameter type.
void writeSlot(Slot& s, BaseType t, CallInfo& ci, int k) {
  switch (t) {
    case BaseType::Integer:
      s.i = ci.integer(k);
      break;
    case BaseType::Float:
      s.f = ci.number(k);
      break;
    case BaseType::Boolean:
      s.i = ci.boolean(k) ? 1 : 0;
      break;
    case BaseType::String: {
      Str v = ci.arg(k).kind == BaseType::String ? Str::make(ci.arg(k).s)
                                                 : Str::make(toUtf16(ci.str(k)));
      strRelease(s.s);
      s.s = v.take();
      break;
    }
    default: {
      VarRef v = toVariant(ci.arg(k));
      varRelease(s.v);
      s.v = v.take();
      break;
    }
  }
}

constexpr size_t kInlineArgs = 8;

struct NativeCall {
  HostValue inline_[kInlineArgs];
  std::vector<HostValue> more;
  HostValue* args = inline_;
  HostValue result;

  NativeCall(const Node* n, Frame& f) {
    const NativeFunction& fn = *n->e->native;
    size_t count = fn.params.size();
    if (count > kInlineArgs) {
      more.resize(count);
      args = more.data();
    }
    std::vector<Slot*> places;  // var arguments' slots; handlers run no script code meanwhile
    size_t given = n->args.size();
    for (size_t k = 0; k < count; ++k) {
      const NativeParam& p = fn.params[k];
      if (k >= given) {
        args[k] = p.defaultValue;
      } else if (p.byRef) {
        const Node* a = n->args[k];
        Slot* s = a->place(a, f, false);
        places.resize(count);
        places[k] = s;
        args[k] = readSlot(*s, p.type);
      } else {
        args[k] = evalArg(n->args[k], f, p.type);
      }
    }
    CallInfo ci(fn, args, given);
    try {
      fn.handler(ci);
      for (size_t k = 0; k < given && k < places.size(); ++k)
        if (places[k]) writeSlot(*places[k], fn.params[k].type, ci, static_cast<int>(k));
      result = std::move(ci.resultValue());
      if (fn.result != BaseType::Void && fn.result != BaseType::Variant &&
          result.kind != fn.result) {
        // The handler answered another type: convert it as the getters do.
        args[0] = std::move(result);
        CallInfo conv(fn, args, 1);
        switch (fn.result) {
          case BaseType::Integer:
            result = HostValue::integer(conv.integer(0));
            break;
          case BaseType::Float:
            result = HostValue::number(conv.number(0));
            break;
          case BaseType::Boolean:
            result = HostValue::boolean(conv.boolean(0));
            break;
          default:
            result = HostValue::string(toUtf16(conv.str(0)));
            break;
        }
      }
    } catch (const ScriptAbort&) {
      throw;
    } catch (const ScriptThrow&) {
      throw;
    } catch (const HostConvertError& e) {
      raise(f, ExcClass::EConvertError, toUtf16(e.message), n->pos);
    } catch (const std::bad_alloc&) {
      throw ScriptAbort("Out of memory");
    } catch (const std::exception& e) {
      raiseHost(f, e, n->pos);
    }
  }
};

void nativeVoid(const Node* n, Frame& f) {
  NativeCall c(n, f);
}
int64_t nativeI(const Node* n, Frame& f) {
  return NativeCall(n, f).result.i;
}
bool nativeB(const Node* n, Frame& f) {
  return NativeCall(n, f).result.i != 0;
}
double nativeF(const Node* n, Frame& f) {
  return NativeCall(n, f).result.f;
}
Str nativeS(const Node* n, Frame& f) {
  return Str::make(NativeCall(n, f).result.s);
}
VarRef nativeV(const Node* n, Frame& f) {
  return toVariant(NativeCall(n, f).result);
}

}  // namespace

RawFn nativeFn(RK k) {
  switch (k) {
    case RK::I:
      return raw<int64_t>(&nativeI);
    case RK::B:
      return raw<bool>(&nativeB);
    case RK::F:
      return raw<double>(&nativeF);
    case RK::S:
      return raw<Str>(&nativeS);
    case RK::V:
      return raw<VarRef>(&nativeV);
    default:
      return raw<void>(&nativeVoid);
  }
}

}  // namespace morvanta::ds::xt
