// internal/utils/texttemplate/value.hpp
//
// The dynamic value that templates see. A `Value` is one of: no value (a missing map key),
// nil (an absent optional record or scalar), a boolean, an integer, a floating-point number
// (with its width, so a 32-bit float prints its own shortest digits), a text, a list, a map
// with text keys, or a record. It is built from ordinary C++ data with `Value::From`:
//
//   bool, integers, enums (as integers)   -> bool / int
//   float, double                         -> float (32 / 64 bits)
//   std::string, std::string_view, char*  -> text
//   std::vector<T>                        -> list
//   std::map<std::string, T>              -> map (keys in sorted order)
//   records (reflect::Record)             -> record; fields by their declared names
//   std::optional<T>                      -> T when present; when absent: an empty list or map
//                                            for optional lists and maps (Go's nil slice/map),
//                                            nil otherwise (Go's nil pointer)
//   nlohmann::json                        -> by its content; numbers are 64-bit floats, as a
//                                            free-form JSON value decodes in the reference
//                                            language
//   Value                                 -> itself (so std::map<std::string, Value> is a
//                                            heterogeneous table of variables)
//
// A type that is none of these takes part by declaring, in its own namespace,
//   std::string TemplateString(const T&);
// it then behaves as a text (printing, comparison, truthiness); a point-in-time type is the
// usual case.
//
// Lists, maps, records and texts are *views*: `From(lvalue)` keeps a pointer to the caller's
// data, which must outlive every use of the value (a rendering). `From(rvalue)` moves (or, when
// const, copies) the data into shared storage that the value (and every value read out of it)
// keeps alive. Copying a Value is cheap. Values are immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/reflect/record.hpp"

namespace kestovan::texttemplate {

class Value;

namespace detail {

using Visit = std::function<void(const Value& key, const Value& element)>;

// Type-erased operations of one C++ composite type (list, map or record). Every entry but
// `at`, `find` and `zero` is always set; `obj` may be null for an absent optional list or map,
// which reads as empty.
struct Ops {
  std::string (*type_name)();
  size_t (*size)(const void* obj);
  // In order: list index and element, map key (sorted) and value, record field name and value.
  void (*for_each)(const void* obj, const Visit& visit);
  // Lists: element i < size().
  Value (*at)(const void* obj, size_t i);
  // Maps: the value of a key; records: a field by declared name. False when absent.
  bool (*find)(const void* obj, std::string_view key, Value* out);
  // Maps: the zero value of the element type (what `index` gives for a missing key).
  Value (*zero)();
};

template <class T>
std::string TypeNameOf();

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept HasTemplateString = requires(const T& v) {
  { TemplateString(v) } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

class Value {
 public:
  enum class Kind { kMissing, kNil, kBool, kInt, kFloat, kText, kList, kMap, kRecord };

  // No value: what a missing map key gives.
  Value() = default;

  static Value Nil(std::string (*type_name)() = nullptr);
  static Value Bool(bool b);
  static Value Int(int64_t i, std::string (*type_name)() = nullptr);
  static Value Float(double f, int bits = 64);
  // An owned text.
  static Value Text(std::string s);
  // A text viewing the caller's bytes.
  static Value TextView(std::string_view s);

  // See the header comment: lvalues are viewed, rvalues are owned.
  template <class T>
  static Value From(T&& v);

  Kind kind() const { return kind_; }
  bool IsMissing() const { return kind_ == Kind::kMissing; }

  // Accessors of the scalar kinds (the kind must match).
  bool AsBool() const { return int_ != 0; }
  int64_t AsInt() const { return int_; }
  double AsFloat() const { return float_; }
  int FloatBits() const { return static_cast<int>(int_); }
  std::string_view AsText() const { return text_; }

  // Lists, maps, records: number of elements / entries / fields.
  size_t Size() const;
  // Lists only: element i < Size().
  Value At(size_t i) const;
  // Maps: the key's value; records: the field's value. nullopt when absent.
  std::optional<Value> Find(std::string_view key) const;
  // Lists, maps and records in their order (see detail::Ops::for_each).
  void ForEach(const detail::Visit& visit) const;
  // Maps: the zero value of the element type.
  Value ZeroElement() const;

  // The C++ type as the messages name it ("string", "int32", "[]Link", "map[string]string").
  std::string TypeName() const;
  // The default text form: "<no value>", "<nil>", "true", "42", "1e+06", "[a b]",
  // "map[k:v]", "{field values}".
  std::string Print() const;
  // Truthiness: false for no value, nil, false, 0, the empty text, list or map; records are
  // always true.
  bool Truth() const;

 private:
  template <class T>
  static Value View(const T& v);
  template <class T>
  static Value Composite(Kind kind, const detail::Ops* ops, const T* obj);
  static Value FromJson(const nlohmann::json& j);
  // A value read out of this one keeps this one's storage alive.
  Value Child(Value child) const;

  Kind kind_ = Kind::kMissing;
  int64_t int_ = 0;  // bool, int, or the width of a float
  double float_ = 0;
  std::string_view text_;
  std::string (*type_name_)() = nullptr;  // scalars and nil; null means the kind's default
  const detail::Ops* ops_ = nullptr;
  const void* obj_ = nullptr;
  std::shared_ptr<const void> keep_;
};

// A table of variables, the usual root of a rendering.
using Map = std::map<std::string, Value>;

// ---------------------------------------------------------------------------------------
// Implementation of the templates above.

namespace detail {

template <class L>
struct ListOps {
  static const L& Of(const void* o) { return *static_cast<const L*>(o); }
  static std::string Name() { return "[]" + TypeNameOf<typename L::value_type>(); }
  static size_t Size(const void* o) { return o ? Of(o).size() : 0; }
  static void ForEach(const void* o, const Visit& visit) {
    if (!o) return;
    int64_t i = 0;
    for (const auto& e : Of(o)) visit(Value::Int(i++), Value::From(e));
  }
  static Value At(const void* o, size_t i) { return Value::From(Of(o)[i]); }
  static constexpr Ops kOps{&Name, &Size, &ForEach, &At, nullptr, nullptr};
};

template <class M>
struct MapOps {
  using Element = typename M::mapped_type;
  static const M& Of(const void* o) { return *static_cast<const M*>(o); }
  static std::string Name() { return "map[string]" + TypeNameOf<Element>(); }
  static size_t Size(const void* o) { return o ? Of(o).size() : 0; }
  static void ForEach(const void* o, const Visit& visit) {
    if (!o) return;
    for (const auto& [key, value] : Of(o)) visit(Value::TextView(key), Value::From(value));
  }
  static bool Find(const void* o, std::string_view key, Value* out) {
    if (!o) return false;
    auto it = Of(o).find(std::string(key));
    if (it == Of(o).end()) return false;
    *out = Value::From(it->second);
    return true;
  }
  static Value Zero() {
    if constexpr (std::is_same_v<Element, Value> || std::is_same_v<Element, nlohmann::json>) {
      return Value::Nil(&TypeNameOf<Element>);  // a nil interface
    } else {
      return Value::From(Element{});
    }
  }
  static constexpr Ops kOps{&Name, &Size, &ForEach, nullptr, &Find, &Zero};
};

template <class R>
struct RecordOps {
  static const R& Of(const void* o) { return *static_cast<const R*>(o); }
  static std::string Name() { return std::string(reflect::TypeName<R>()); }
  static size_t Size(const void*) { return std::tuple_size_v<decltype(R::Fields())>; }
  static void ForEach(const void* o, const Visit& visit) {
    reflect::ForEachField<R>([&](const auto& field) {
      visit(Value::TextView(field.name), Value::From(field.Get(Of(o))));
    });
  }
  // Declared fields first, then the fields promoted from embedded records.
  static bool Find(const void* o, std::string_view name, Value* out) {
    bool found = false;
    reflect::ForEachField<R>([&](const auto& field) {
      if (!found && field.name == name) {
        *out = Value::From(field.Get(Of(o)));
        found = true;
      }
    });
    reflect::ForEachField<R>([&](const auto& field) {
      using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
      if constexpr (reflect::Record<Member>) {
        if (!found && field.embedded())
          found = RecordOps<Member>::Find(&field.Get(Of(o)), name, out);
      }
    });
    return found;
  }
  static constexpr Ops kOps{&Name, &Size, &ForEach, nullptr, &Find, nullptr};
};

template <class T>
std::string TypeNameOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value> || std::is_same_v<U, nlohmann::json>) {
    return "interface {}";
  } else if constexpr (HasTemplateString<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<U>) {
    return TypeNameOf<std::underlying_type_t<U>>();
  } else if constexpr (std::is_integral_v<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return "string";
  } else if constexpr (reflect::IsOptional<U>::value) {
    return "*" + TypeNameOf<typename U::value_type>();
  } else if constexpr (reflect::IsVector<U>::value) {
    return ListOps<U>::Name();
  } else if constexpr (IsStringMap<U>::value) {
    return MapOps<U>::Name();
  } else if constexpr (reflect::Record<U>) {
    return RecordOps<U>::Name();
  } else {
    return "string";  // character arrays
  }
}

}  // namespace detail

template <class T>
Value Value::Composite(Kind kind, const detail::Ops* ops, const T* obj) {
  Value v;
  v.kind_ = kind;
  v.ops_ = ops;
  v.obj_ = obj;
  return v;
}

template <class T>
Value Value::View(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (detail::HasTemplateString<U>) {
    return Text(std::string(TemplateString(v)));
  } else if constexpr (std::is_same_v<U, bool>) {
    return Bool(v);
  } else if constexpr (std::is_enum_v<U>) {
    return Int(static_cast<int64_t>(v), &detail::TypeNameOf<U>);
  } else if constexpr (std::is_integral_v<U>) {
    return Int(static_cast<int64_t>(v), &detail::TypeNameOf<U>);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Float(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return TextView(v);
  } else if constexpr (std::is_convertible_v<const U&, const char*>) {
    return Text(std::string(static_cast<const char*>(v)));
  } else if constexpr (reflect::IsOptional<U>::value) {
    using Inner = typename U::value_type;
    if (v.has_value()) return View(*v);
    if constexpr (reflect::IsVector<Inner>::value) {
      return Composite<Inner>(Kind::kList, &detail::ListOps<Inner>::kOps, nullptr);
    } else if constexpr (detail::IsStringMap<Inner>::value) {
      return Composite<Inner>(Kind::kMap, &detail::MapOps<Inner>::kOps, nullptr);
    } else {
      return Nil(&detail::TypeNameOf<U>);
    }
  } else if constexpr (reflect::IsVector<U>::value) {
    return Composite(Kind::kList, &detail::ListOps<U>::kOps, &v);
  } else if constexpr (detail::IsStringMap<U>::value) {
    return Composite(Kind::kMap, &detail::MapOps<U>::kOps, &v);
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return FromJson(v);
  } else if constexpr (reflect::Record<U>) {
    return Composite(Kind::kRecord, &detail::RecordOps<U>::kOps, &v);
  } else {
    static_assert(detail::kAlwaysFalse<U>,
                  "texttemplate::Value cannot view this type: make it a record, or declare "
                  "std::string TemplateString(const T&) in its namespace");
  }
}

template <class T>
Value Value::From(T&& v) {
  using U = std::remove_cvref_t<T>;
  constexpr bool kScalar = std::is_arithmetic_v<U> || std::is_enum_v<U> ||
                           std::is_same_v<U, Value> || std::is_array_v<U> || std::is_pointer_v<U> ||
                           detail::HasTemplateString<U> || std::is_same_v<U, std::string_view>;
  if constexpr (std::is_lvalue_reference_v<T> || kScalar) {
    return View(v);
  } else {
    // Moved, or copied when const, into storage the value shares.
    auto owned = std::make_shared<const U>(std::forward<T>(v));
    Value out = View(*owned);
    if (!out.keep_) out.keep_ = owned;
    return out;
  }
}

}  // namespace kestovan::texttemplate
