/*
 * Gives template data of different types one form that can be printed, tested for truth, searched
 * and walked. Scalars are stored in the value itself, while lists, maps and records are a pointer
 * to outside data plus a table of functions that know its type. JSON supplies two such tables
 * here. Most values only borrow their data; keep_ holds shared ownership where there is some, and
 * elements read from a value inherit it.
 */
#include "internal/utils/texttemplate/value.hpp"

#include "internal/base/text.hpp"

namespace kestovan::texttemplate {
namespace {

// The pointer must really be a json object and not null; of the helpers below, only JsonSize
// accepts null.
const nlohmann::json& JsonOf(const void* o) { return *static_cast<const nlohmann::json*>(o); }

std::string JsonArrayName() { return "[]interface {}"; }
std::string JsonObjectName() { return "map[string]interface {}"; }
std::string InterfaceName() { return "interface {}"; }

size_t JsonSize(const void* o) { return o ? JsonOf(o).size() : 0; }

void JsonArrayEach(const void* o, const detail::Visit& visit) {
  int64_t i = 0;
  for (const auto& e : JsonOf(o)) visit(Value::Int(i++), Value::From(e));
}

// The index is not checked, so callers must compare it with the size first.
Value JsonArrayAt(const void* o, size_t i) { return Value::From(JsonOf(o)[i]); }

void JsonObjectEach(const void* o, const detail::Visit& visit) {
  for (const auto& [key, value] : JsonOf(o).items()) {
    visit(Value::Text(key), Value::From(value));
  }
}

bool JsonObjectFind(const void* o, std::string_view key, Value* out) {
  const auto& object = JsonOf(o);
  auto it = object.find(key);
  if (it == object.end()) return false;
  *out = Value::From(*it);
  return true;
}

// A key absent from a JSON object yields a nil with a type, which prints <nil>, whereas a missing
// value prints "<no value>".
Value JsonZero() { return Value::Nil(&InterfaceName); }

// A null slot marks an operation the type lacks. Find and ZeroElement test their slot, but At does
// not and must not be called on an object.
constexpr detail::Ops kJsonArrayOps{&JsonArrayName, &JsonSize, &JsonArrayEach,
                                    &JsonArrayAt,   nullptr,   nullptr};
constexpr detail::Ops kJsonObjectOps{&JsonObjectName, &JsonSize,       &JsonObjectEach,
                                     nullptr,         &JsonObjectFind, &JsonZero};

}  // namespace

Value Value::Nil(std::string (*type_name)()) {
  Value v;
  v.kind_ = Kind::kNil;
  v.type_name_ = type_name;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.int_ = b ? 1 : 0;
  return v;
}

// Without a name function the type is reported as "int"; a narrower integer passes its own, so
// that messages can say "int32".
Value Value::Int(int64_t i, std::string (*type_name)()) {
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  v.type_name_ = type_name;
  return v;
}

Value Value::Float(double f, int bits) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.float_ = f;
  // int_ is free in a float, so it holds the width, which decides the type name and how many
  // digits are printed.
  v.int_ = bits == 32 ? 32 : 64;
  return v;
}

Value Value::Text(std::string s) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  // The view is taken before the pointer is moved. Moving a shared_ptr leaves the string where it
  // is, so text_ stays valid, also in copies of the value.
  Value v = TextView(*owned);
  v.keep_ = std::move(owned);
  return v;
}

Value Value::TextView(std::string_view s) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = s;
  return v;
}

// Texts, arrays and objects point into `j`, which must outlive the result. Every number becomes a
// 64-bit float, integers too.
Value Value::FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Nil(&InterfaceName);
    case nlohmann::json::value_t::boolean:
      return Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Float(j.get<double>(), 64);
    case nlohmann::json::value_t::string:
      return TextView(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return Composite(Kind::kList, &kJsonArrayOps, &j);
    case nlohmann::json::value_t::object:
      return Composite(Kind::kMap, &kJsonObjectOps, &j);
    case nlohmann::json::value_t::binary:
      break;
  }
  return Nil(&InterfaceName);
}

Value Value::Child(Value child) const {
  // An element of an owned list, such as a piece made by `split`, stays readable after the list's
  // own Value is gone. An element with its own owner keeps it.
  if (!child.keep_) child.keep_ = keep_;
  return child;
}

size_t Value::Size() const {
  switch (kind_) {
    case Kind::kList:
    case Kind::kMap:
    case Kind::kRecord:
      return ops_->size(obj_);
    case Kind::kText:
      return text_.size();
    default:
      return 0;
  }
}

Value Value::At(size_t i) const { return Child(ops_->at(obj_, i)); }

std::optional<Value> Value::Find(std::string_view key) const {
  // An unsuitable kind and an absent key give the same nullopt; the caller must look at the kind
  // to tell them apart.
  if ((kind_ != Kind::kMap && kind_ != Kind::kRecord) || ops_->find == nullptr) return std::nullopt;
  Value out;
  if (!ops_->find(obj_, key, &out)) return std::nullopt;
  return Child(std::move(out));
}

void Value::ForEach(const detail::Visit& visit) const {
  if (kind_ != Kind::kList && kind_ != Kind::kMap && kind_ != Kind::kRecord) return;
  // A null list or map has nothing to visit. A null record is still passed on to its own function.
  if (obj_ == nullptr && kind_ != Kind::kRecord) return;
  ops_->for_each(
      obj_, [&](const Value& key, const Value& element) { visit(Child(key), Child(element)); });
}

Value Value::ZeroElement() const {
  if (kind_ != Kind::kMap || ops_->zero == nullptr) return Value();
  return ops_->zero();
}

std::string Value::TypeName() const {
  // The order matters: the table names the exact composite type, then comes the name given at
  // creation, and the kind is only the fallback.
  if (ops_ != nullptr) return ops_->type_name();
  if (type_name_ != nullptr) return type_name_();
  switch (kind_) {
    case Kind::kMissing:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return FloatBits() == 32 ? "float32" : "float64";
    case Kind::kText:
      return "string";
    default:
      return "?";
  }
}

std::string Value::Print() const {
  switch (kind_) {
    case Kind::kMissing:
      return "<no value>";
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return std::string(text::FormatBool(AsBool()));
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kFloat:
      return text::FormatFloat(float_, FloatBits());
    case Kind::kText:
      return std::string(text_);
    case Kind::kList:
    case Kind::kMap:
    case Kind::kRecord: {
      std::string out = kind_ == Kind::kList ? "[" : kind_ == Kind::kMap ? "map[" : "{";
      bool first = true;
      // Nested values print through the same function, so a map holding a list gives map[k:[a b]].
      // Texts inside are not quoted, so a blank within an element looks like a separator.
      ForEach([&](const Value& key, const Value& element) {
        if (!first) out += ' ';
        first = false;
        if (kind_ == Kind::kMap) out += key.Print() + ":";
        out += element.Print();
      });
      out += kind_ == Kind::kRecord ? "}" : "]";
      return out;
    }
  }
  return "";
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kMissing:
    case Kind::kNil:
      return false;
    case Kind::kBool:
    case Kind::kInt:
      // Booleans are stored as 0 or 1 in int_, so one test serves both kinds.
      return int_ != 0;
    case Kind::kFloat:
      return float_ != 0;
    case Kind::kText:
      return !text_.empty();
    case Kind::kList:
    case Kind::kMap:
      return Size() > 0;
    case Kind::kRecord:
      // A record is true whatever its fields hold, even if all of them are empty.
      return true;
  }
  return false;
}

}  // namespace kestovan::texttemplate
