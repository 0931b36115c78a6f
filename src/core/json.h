// JSON helpers over nlohmann/json.
//
// Output escapes "<", ">" and "&" as \u003c, \u003e and \u0026 so JSON can
// never close an HTML element it is embedded in; readers accept both forms.
// ObjectReader decodes a record strictly: an unknown key or a value of the
// wrong type is an error with a clear message, so a typo in a request is
// never silently dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace pelora::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text with <, >, & escaped. Invalid UTF-8 is replaced by U+FFFD.
std::string DumpJson(const Json& j);
std::string DumpJson(const OrderedJson& j);

// Arrays and objects nested deeper than this are refused with ErrJsonTooDeep
// before anything is built: copying, printing or walking such a value
// recurses once per level, and a request body or a panel answer of a few
// hundred kilobytes of "[" would otherwise exhaust a thread's stack and take
// the whole process down. Real documents nest a handful of levels.
inline constexpr int kMaxJsonDepth = 1000;
inline const Error ErrJsonTooDeep = Error::Sentinel("json: exceeded max depth");

// The deepest nesting of arrays and objects in the first value of `text`
// (0 for a scalar), counted without parsing; the count stops once it passes
// kMaxJsonDepth.
int FirstValueDepth(std::string_view text);

// Parses one JSON document; the error reads "json: <what went wrong>", or is
// ErrJsonTooDeep.
Result<Json> ParseJson(std::string_view text);

// The JSON type name used in messages: "string", "number", "bool", "array",
// "object", "null".
std::string JsonTypeName(const Json& j);

class ObjectReader;

// Decoders for the value types records use. Each returns an error text, or
// nullopt on success. A JSON null leaves the target unchanged.
std::optional<std::string> DecodeValue(const Json& j, std::string& out);
std::optional<std::string> DecodeValue(const Json& j, bool& out);
std::optional<std::string> DecodeValue(const Json& j, std::int64_t& out);
std::optional<std::string> DecodeValue(const Json& j, int& out);
std::optional<std::string> DecodeValue(const Json& j, double& out);

template <typename T>
std::optional<std::string> DecodeValue(const Json& j, std::optional<T>& out) {
  if (j.is_null()) return std::nullopt;
  T v{};
  if (auto e = DecodeValue(j, v)) return e;
  out = std::move(v);
  return std::nullopt;
}

template <typename T>
std::optional<std::string> DecodeValue(const Json& j, std::vector<T>& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) return "cannot unmarshal " + JsonTypeName(j) + " into array";
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& el : j) {
    T item{};
    if (auto e = DecodeValue(el, item)) return e;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return std::nullopt;
}

template <typename T>
std::optional<std::string> DecodeValue(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return "cannot unmarshal " + JsonTypeName(j) + " into map";
  std::map<std::string, T> m;
  for (const auto& [key, value] : j.items()) {
    T item{};
    if (auto e = DecodeValue(value, item)) return e;
    m[key] = std::move(item);
  }
  out = std::move(m);
  return std::nullopt;
}

// Records decode themselves with a free function found by ADL:
//   void DecodeFields(ObjectReader& r, MyRecord& out);
template <typename T>
  requires requires(ObjectReader& r, T& t) { DecodeFields(r, t); }
std::optional<std::string> DecodeValue(const Json& j, T& out);

class ObjectReader {
 public:
  // `where` names the record in messages (empty for the top level).
  explicit ObjectReader(const Json& j, std::string where = "");

  // Reads `key` into `out` when present; absent keys leave `out` unchanged.
  template <typename T>
  ObjectReader& Field(std::string_view key, T& out) {
    seen_.emplace_back(key);
    if (error_ || !obj_ || !obj_->is_object()) return *this;
    auto it = obj_->find(std::string(key));
    if (it == obj_->end()) return *this;
    if (auto e = DecodeValue(*it, out)) {
      error_ = Prefix(key) + *e;
    }
    return *this;
  }

  // Whether the key was present in the object (null counts as present).
  bool Has(std::string_view key) const;

  // The first error, or an unknown-key error: "json: unknown field \"x\"".
  Status Finish() const;
  std::optional<std::string> FinishText() const;

 private:
  std::string Prefix(std::string_view key) const;

  const Json* obj_;
  std::string where_;
  std::vector<std::string> seen_;
  std::optional<std::string> error_;
};

template <typename T>
  requires requires(ObjectReader& r, T& t) { DecodeFields(r, t); }
std::optional<std::string> DecodeValue(const Json& j, T& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return "cannot unmarshal " + JsonTypeName(j) + " into object";
  ObjectReader r(j);
  DecodeFields(r, out);
  return r.FinishText();
}

// Parses `text` and decodes it strictly into `out`.
template <typename T>
Status DecodeJson(std::string_view text, T& out) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (auto e = DecodeValue(*j, out)) return Fail(Error("json: " + *e));
  return {};
}

}  // namespace pelora::core
