// internal/reflect/record.hpp
//
// The one declaration of a record's fields, from which every generic use is derived: the JSON
// codec of the orchestrator wire, the XML decoder of answers, the structure hash, template
// field access by declared name, and the environment-tag conversion. No record has a
// hand-written codec.
//
// A record is declared once with an X-macro listing its fields:
//
//   #define KESTOVAN_FIELDS_ServicePortSchema(X)
//     X(int32_t, Port, "port", reflect::kRequired)
//     X(std::string, Protocol, "protocol", reflect::kOptional)
//   KESTOVAN_RECORD(ServicePortSchema)
//
// which defines `struct ServicePortSchema { int32_t Port{}; std::string Protocol{}; ... }`
// with `static constexpr auto Fields()` returning a tuple of `Field` descriptors in declared
// order. Records whose fields carry environment marks use KESTOVAN_ENV_RECORD, whose X takes
// a fifth argument, the mark ("NAME" or "NAME,omitempty"). Hand-written `Fields()` functions
// are equally valid records (used for records that embed another record).
//
// `Fields()` is a member template (its parameter always defaults to the record itself) so that
// the descriptor tuple is built only in the files that reflect over the record: a file that
// merely uses the records' members does not pay for it, which keeps the headers holding the
// orchestrator records cheap to include.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestovan::reflect {

enum FieldFlags : unsigned {
  kRequired = 0,
  kOptional = 1u << 0,  // left out of a sent JSON body when empty ("omitempty")
  kEmbedded = 1u << 1,  // an anonymous record member: its fields are visited in its place
};

template <class Owner, class Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view name;  // the declared name, as templates and hash fallbacks see it
  std::string_view json;  // the JSON key; empty when the field has none, "-" when never sent
  Member Owner::*member;
  unsigned flags = kRequired;
  std::string_view env = {};  // environment mark, empty when none

  constexpr bool optional() const { return (flags & kOptional) != 0; }
  constexpr bool embedded() const { return (flags & kEmbedded) != 0; }
  constexpr Member& Get(Owner& owner) const { return owner.*member; }
  constexpr const Member& Get(const Owner& owner) const { return owner.*member; }
};

template <class T>
concept Record = requires {
  T::Fields();
};

// Calls fn(field) for each field descriptor of T in declared order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, T::Fields());
}

// A field of an embedded record seen from the record that embeds it: its own name, key and
// flags, reached through the embedding member.
template <class Outer, class Inner>
struct EmbeddedField {
  using owner_type = typename Outer::owner_type;
  using member_type = typename Inner::member_type;

  constexpr EmbeddedField(Outer embedding, Inner field)
      : outer(embedding),
        inner(field),
        name(field.name),
        json(field.json),
        flags(field.flags),
        env(field.env) {}

  Outer outer;  // the embedding member
  Inner inner;  // the field inside it (itself possibly an EmbeddedField)
  std::string_view name;
  std::string_view json;
  unsigned flags;
  std::string_view env;

  constexpr bool optional() const { return (flags & kOptional) != 0; }
  constexpr bool embedded() const { return false; }
  constexpr member_type& Get(owner_type& owner) const { return inner.Get(outer.Get(owner)); }
  constexpr const member_type& Get(const owner_type& owner) const {
    return inner.Get(outer.Get(owner));
  }
};

template <Record T>
constexpr auto FlatFields();

namespace internal {

template <Record T>
constexpr bool HasEmbeddedField() {
  return std::apply([](const auto&... field) { return (field.embedded() || ...); }, T::Fields());
}

template <Record T, size_t I>
constexpr auto FlatFieldsOf() {
  constexpr auto field = std::get<I>(T::Fields());
  if constexpr (field.embedded()) {
    using Embedded = typename std::remove_cvref_t<decltype(field)>::member_type;
    static_assert(Record<Embedded>, "only a record can be embedded");
    return std::apply(
        [&](const auto&... inner) {
          return std::tuple{EmbeddedField<std::remove_cvref_t<decltype(field)>,
                                          std::remove_cvref_t<decltype(inner)>>(field, inner)...};
        },
        FlatFields<Embedded>());
  } else {
    return std::tuple{field};
  }
}

}  // namespace internal

// The fields of T in declared order with the fields of each embedded record (kEmbedded) in its
// place, as the wire codec and the structure hash see a record: a tuple of descriptors with
// the same members as Field. A record that embeds none is its Fields() as they are: putting
// the same descriptors together again one by one is a heavy job for the compiler, and the codecs
// and the hash ask for the flat fields of every record they are compiled for.
template <Record T>
constexpr auto FlatFields() {
  if constexpr (!internal::HasEmbeddedField<T>()) {
    return T::Fields();
  } else {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return std::tuple_cat(internal::FlatFieldsOf<T, I>()...);
    }
    (std::make_index_sequence<std::tuple_size_v<decltype(T::Fields())>>{});
  }
}

// Calls fn(field) for each field of FlatFields<T>() in order.
template <Record T, class Fn>
constexpr void ForEachFlatField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, FlatFields<T>());
}

// The record's declared type name (for "%T"-style messages).
template <Record T>
constexpr std::string_view TypeName() {
  return T::kTypeName;
}

// Type traits shared by the generic codecs.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

}  // namespace kestovan::reflect

#define KESTOVAN_RECORD_MEMBER_(type, name, ...) type name{};
#define KESTOVAN_RECORD_FIELD_(type, name, json, flags) \
  ::kestovan::reflect::Field<S, type>{#name, json, &S::name, flags},
#define KESTOVAN_RECORD_ENV_FIELD_(type, name, json, flags, env) \
  ::kestovan::reflect::Field<S, type>{#name, json, &S::name, flags, env},

// Defines struct T from KESTOVAN_FIELDS_T(X), X(type, Name, "jsonKey", flags).
#define KESTOVAN_RECORD(T)                                              \
  struct T {                                                            \
    static constexpr std::string_view kTypeName = #T;                   \
    KESTOVAN_FIELDS_##T(KESTOVAN_RECORD_MEMBER_) template <class S = T> \
    static constexpr auto Fields() {                                    \
      return std::tuple{KESTOVAN_FIELDS_##T(KESTOVAN_RECORD_FIELD_)};   \
    }                                                                   \
    bool operator==(const T&) const = default;                          \
  }

// Defines struct T from KESTOVAN_FIELDS_T(X), X(type, Name, "jsonKey", flags, "ENV_MARK").
#define KESTOVAN_ENV_RECORD(T)                                            \
  struct T {                                                              \
    static constexpr std::string_view kTypeName = #T;                     \
    KESTOVAN_FIELDS_##T(KESTOVAN_RECORD_MEMBER_) template <class S = T>   \
    static constexpr auto Fields() {                                      \
      return std::tuple{KESTOVAN_FIELDS_##T(KESTOVAN_RECORD_ENV_FIELD_)}; \
    }                                                                     \
    bool operator==(const T&) const = default;                            \
  }
