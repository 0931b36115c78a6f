// JSON helpers over nlohmann/json: strict decoding and ordered output.

#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/strings.h"

namespace pelora::core {

namespace {
// Writes JSON values as text that can sit inside HTML, and reads text back into typed values with
// strict checks. Input passes a nesting count, then the parser, whose exceptions become error
// results, and then the DecodeValue overloads. Those return a bare error text or nullopt, so that
// enclosing decoders can put field names in front; the "json: " prefix is added at the outer end.
// For a record, ObjectReader remembers each key asked for and finally compares that list with the
// keys present.
template <typename J>
std::string DumpEscaped(const J& j) {
  // The replace handler matters: by default dump throws on invalid UTF-8. The false leaves
  // non-ASCII characters unescaped.
  std::string raw = j.dump(-1, ' ', false, J::error_handler_t::replace);
  // <, > and & can only appear inside strings (keys or values) in JSON text,
  // so escaping them in the serialized text is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string DumpJson(const Json& j) { return DumpEscaped(j); }
std::string DumpJson(const OrderedJson& j) { return DumpEscaped(j); }

// Tracks strings and escapes only so that brackets inside strings are not counted: {"a":["]"]} has
// depth 2. Whether brackets match in kind is left to the parser.
int FirstValueDepth(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || (text[i] != '[' && text[i] != '{')) return 0;
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        // Stops at 1001, which is already enough for ParseJson to refuse; a depth of exactly 1000
        // passes.
        if (deepest > kMaxJsonDepth) return deepest;
        break;
      case ']':
      case '}':
        // The first value is closed here. Text after it needs no count, because the parser refuses
        // anything but whitespace there.
        if (--depth <= 0) return deepest;
        break;
      default: break;
    }
  }
  // Reached when the text ends before its first value is closed; the parser then reports the
  // error.
  return deepest;
}

Result<Json> ParseJson(std::string_view text) {
  if (FirstValueDepth(text) > kMaxJsonDepth) return Fail(ErrJsonTooDeep);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Not only parse_error: a number too large for a double ("1e400") is an
    // out_of_range from the parser, and must be a refusal like any other.
    // nlohmann's text starts with "[json.exception.parse_error.101] "; keep
    // only the human part.
    std::string what = e.what();
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    // The parser quotes the token it last read, which can be megabytes long
    // for a cut-off document; a message stays short.
    if (what.size() > 300) what = std::string(TruncateRunes(what, 200)) + "…";
    return Fail(Error("json: " + what));
  }
}

// The three number representations share one name, since the difference is the library's and not
// JSON's. The default covers its binary and discarded values.
std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "value";
  }
}

std::optional<std::string> DecodeValue(const Json& j, std::string& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) return "cannot unmarshal " + JsonTypeName(j) + " into string";
  out = j.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> DecodeValue(const Json& j, bool& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_boolean()) return "cannot unmarshal " + JsonTypeName(j) + " into bool";
  out = j.get<bool>();
  return std::nullopt;
}

namespace {
// Shared by the int64 and int overloads; `type` is only the name shown in messages. The target is
// written only after the range check, so a refused number leaves it as it was.
template <typename I>
std::optional<std::string> DecodeInteger(const Json& j, I& out, const char* type) {
  if (j.is_null()) return std::nullopt;
  // is_number_integer is also true for unsigned values, hence the second test. The parser stores
  // non-negative integers as unsigned, so parsed text gets here with negative numbers, while
  // values built in code may be signed and positive.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    auto v = j.get<std::int64_t>();
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
      return "number " + j.dump() + " overflows " + type;
    out = static_cast<I>(v);
    return std::nullopt;
  }
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    // The limit is cast so that both sides compare as unsigned. For int, 3000000000 exceeds
    // 2147483647 and is reported as an overflow.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return "number " + j.dump() + " overflows " + type;
    out = static_cast<I>(v);
    return std::nullopt;
  }
  // Whole floats such as 3.0 are refused too. Integers beyond the uint64 range also end up here,
  // because the parser stores them as floats.
  if (j.is_number_float()) return "cannot unmarshal number " + j.dump() + " into " + type;
  return "cannot unmarshal " + JsonTypeName(j) + " into " + type;
}
}  // namespace

std::optional<std::string> DecodeValue(const Json& j, std::int64_t& out) { return DecodeInteger(j, out, "int64"); }
std::optional<std::string> DecodeValue(const Json& j, int& out) { return DecodeInteger(j, out, "int"); }

// Accepts integers as well as floats, so 3 and 3.0 both decode.
std::optional<std::string> DecodeValue(const Json& j, double& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_number()) return "cannot unmarshal " + JsonTypeName(j) + " into float64";
  out = j.get<double>();
  return std::nullopt;
}

// Keeps a pointer to `j`, which must outlive the reader. For a non-object the error is set at
// once, and later Field calls then only record their keys.
ObjectReader::ObjectReader(const Json& j, std::string where) : obj_(&j), where_(std::move(where)) {
  if (!j.is_object()) error_ = "cannot unmarshal " + JsonTypeName(j) + " into object";
}

bool ObjectReader::Has(std::string_view key) const {
  return obj_ && obj_->is_object() && obj_->contains(std::string(key));
}

// With where "job" and key "name" this gives: field "job.name": and the decoder's text follows.
std::string ObjectReader::Prefix(std::string_view key) const {
  std::string p = "field \"";
  if (!where_.empty()) p += where_ + ".";
  p.append(key);
  p += "\": ";
  return p;
}

// Call it after the last Field, since a key not yet asked for counts as unknown.
std::optional<std::string> ObjectReader::FinishText() const {
  // Besides putting the first error ahead of unknown keys, this return keeps the loop below to
  // real objects, as the constructor sets error_ for anything else.
  if (error_) return error_;
  for (const auto& [key, value] : obj_->items()) {
    bool known = false;
    for (const auto& s : seen_) {
      if (s == key) {
        known = true;
        break;
      }
    }
    if (!known) return "unknown field \"" + key + "\"";
  }
  return std::nullopt;
}

// Adds the "json: " prefix for direct callers. Nested records use FinishText instead, so the
// prefix is not repeated at each level.
Status ObjectReader::Finish() const {
  if (auto e = FinishText()) return Fail(Error("json: " + *e));
  return {};
}

}  // namespace pelora::core
