// internal/utils/envtag/env_slice.hpp
//
// Turns a settings record into container environment entries "NAME=value". A field takes
// part when its declared env mark (reflect::Field::env) names a variable: the mark is cut at
// ","; the first piece is the name, and a later piece "omitempty" drops the field while it
// holds its zero value (empty text, 0, false, empty list). No mark, the mark "-" or an empty
// name leaves the field out. Embedded records (kEmbedded) are visited in place, their fields
// in their order. Entries keep the visiting order.
//
// Values: a text as it is, an integer in decimal, a boolean "true"/"false", a floating-point
// number in its shortest form, a list of texts joined with ";". Any other list fails with
// "unsupported slice type for NAME", any other type with "unsupported field type for NAME".
// Anything but a record (or a pointer to one) fails with "ToEnvSlice expects a struct, got T".
// Pure; thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/reflect/record.hpp"

namespace kestovan::envtag {
namespace internal {

// The name a value's type goes by in messages ("%T").
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (reflect::Record<U>) {
    return std::string(reflect::TypeName<U>());
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (std::is_integral_v<U>) {
    return fmt::format("{}int{}", std::is_signed_v<U> ? "" : "u", 8 * sizeof(U));
  } else if constexpr (std::is_floating_point_v<U>) {
    return fmt::format("float{}", 8 * sizeof(U));
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (reflect::IsOptional<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (reflect::IsVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (reflect::IsMap<U>::value) {
    return fmt::format("map[{}]{}", TypeName<typename U::key_type>(),
                       TypeName<typename U::mapped_type>());
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else {
    return "unknown";
  }
}

struct EnvMark {
  std::string_view name;  // empty: the field takes no part
  bool omit_empty = false;
};
EnvMark ParseMark(std::string_view mark);

// "NAME=value" for one field, nullopt when omitempty drops it.
template <class M>
Result<std::optional<std::string>> Entry(const EnvMark& mark, const M& value) {
  const auto entry = [&](std::string_view text, bool empty) -> std::optional<std::string> {
    if (mark.omit_empty && empty) return std::nullopt;
    return fmt::format("{}={}", mark.name, text);
  };
  if constexpr (std::is_same_v<M, std::string>) {
    return entry(value, value.empty());
  } else if constexpr (std::is_same_v<M, bool>) {
    return entry(text::FormatBool(value), !value);
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, char>) {
    return entry(fmt::format("{}", +value), value == 0);
  } else if constexpr (std::is_floating_point_v<M>) {
    return entry(text::FormatFloat(value, sizeof(M) == 4 ? 32 : 64), value == 0);
  } else if constexpr (reflect::IsVector<M>::value) {
    if constexpr (std::is_same_v<typename M::value_type, std::string>) {
      return entry(fmt::format("{}", fmt::join(value, ";")), value.empty());
    } else {
      return Failf("unsupported slice type for {}", mark.name);
    }
  } else {
    return Failf("unsupported field type for {}", mark.name);
  }
}

template <reflect::Record T>
Result<void> AppendFields(const T& record, std::vector<std::string>& out) {
  Result<void> status;
  reflect::ForEachField<T>([&](const auto& field) {
    if (!status) return;
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    if constexpr (reflect::Record<M>) {
      if (field.embedded()) {
        status = AppendFields(field.Get(record), out);
        return;
      }
    }
    const EnvMark mark = ParseMark(field.env);
    if (mark.name.empty()) return;
    auto entry = Entry(mark, field.Get(record));
    if (!entry) {
      status = Fail(entry.error());
    } else if (*entry) {
      out.push_back(std::move(**entry));
    }
  });
  return status;
}

}  // namespace internal

// ToEnvSlice(settings) or ToEnvSlice(&settings); a null pointer counts as no record.
template <class T>
Result<std::vector<std::string>> ToEnvSlice(const T& value) {
  using U = std::remove_cvref_t<T>;
  std::vector<std::string> out;
  if constexpr (reflect::Record<U>) {
    if (auto status = internal::AppendFields(value, out); !status) return Fail(status.error());
    return out;
  } else if constexpr (std::is_pointer_v<U> &&
                       reflect::Record<std::remove_cv_t<std::remove_pointer_t<U>>>) {
    if (value != nullptr) return ToEnvSlice(*value);
  }
  return Failf("ToEnvSlice expects a struct, got {}", internal::TypeName<U>());
}

}  // namespace kestovan::envtag
