#pragma once

// A record's JSON form declared once, as a table of its fields in
// declaration order; reading and writing both follow the table, so a key
// cannot be spelt one way when read and another when written.
//
//   constexpr auto kFoo = recordFields<Foo>("a foo object",
//       required("requestID", &Foo::requestID),
//       optional("text", &Foo::text));
//   TANDREL_JSON_RECORD_CODEC(Foo, kFoo)
//
// A table is constexpr, so it stays local to its file without an unnamed
// namespace.

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/json.h"

namespace tandrel::base::record_fields {

template <class R, class T>
struct RequiredField {
  std::string_view key;
  T R::*member;
  void read(const ObjectReader& reader, R& out) const { out.*member = reader.required<T>(key); }
  void write(ObjectWriter& writer, const R& value) const { writer.set(key, value.*member); }
};

// Missing and null read as no value; no value is left out, never null.
template <class R, class T>
struct OptionalField {
  std::string_view key;
  std::optional<T> R::*member;
  void read(const ObjectReader& reader, R& out) const { out.*member = reader.optional<T>(key); }
  void write(ObjectWriter& writer, const R& value) const { writer.setOptional(key, value.*member); }
};

// A Boolean that reads false when missing or null and is always written.
template <class R>
struct FalseWhenMissingField {
  std::string_view key;
  bool R::*member;
  void read(const ObjectReader& reader, R& out) const {
    out.*member = reader.optionalOr<bool>(key, false);
  }
  void write(ObjectWriter& writer, const R& value) const { writer.set(key, value.*member); }
};

// A required field held as T that travels inside Wire, a one-member
// wrapper naming another wire form (MillisecondsSince1970 around a Date).
template <class R, class T, class Wire>
struct RequiredAsField {
  std::string_view key;
  T R::*member;
  void read(const ObjectReader& reader, R& out) const {
    auto [inner] = reader.required<Wire>(key);
    out.*member = std::move(inner);
  }
  void write(ObjectWriter& writer, const R& value) const { writer.set(key, Wire{value.*member}); }
};

template <class R, class T>
constexpr RequiredField<R, T> required(std::string_view key, T R::*member) {
  return {key, member};
}
template <class R, class T>
constexpr OptionalField<R, T> optional(std::string_view key, std::optional<T> R::*member) {
  return {key, member};
}
template <class Wire, class R, class T>
constexpr RequiredAsField<R, T, Wire> requiredAs(std::string_view key, T R::*member) {
  return {key, member};
}
template <class R>
constexpr FalseWhenMissingField<R> falseWhenMissing(std::string_view key, bool R::*member) {
  return {key, member};
}

template <class R, class... Fields>
struct RecordFields {
  std::string_view what;  // names the record in decode errors
  std::tuple<Fields...> fields;

  // Throws JsonDecodeError at the first bad field, in table order.
  R read(const Json& json) const {
    ObjectReader reader(json, what);
    R out{};
    std::apply([&](const auto&... field) { (field.read(reader, out), ...); }, fields);
    return out;
  }

  Json write(const R& value) const {
    ObjectWriter writer;
    std::apply([&](const auto&... field) { (field.write(writer, value), ...); }, fields);
    return writer.take();
  }
};

template <class R, class... Fields>
constexpr RecordFields<R, Fields...> recordFields(std::string_view what, Fields... fields) {
  return {what, {fields...}};
}

}  // namespace tandrel::base::record_fields

// Defines the JsonCodec<Type> declared in Type's header by a field table.
// Use inside namespace tandrel::base.
#define TANDREL_JSON_RECORD_CODEC(Type, table)                                     \
  Type JsonCodec<Type>::read(const Json& value) { return (table).read(value); } \
  Json JsonCodec<Type>::write(const Type& value) { return (table).write(value); }
