/*
 * Finds elements in a document by plain string search and converts text between its escaped and
 * raw forms. Text takes the first hit of Elements and passes it through Unescape; Elements itself
 * hands out raw slices with entities still in place. Those slices point into the caller's buffer,
 * which must outlive them, while Unescape and Escape build new strings. No state is kept between
 * calls.
 */
#include "s3/xml.h"

#include <charconv>
#include <cstdint>

#include "core/strings.h"

namespace pelora::s3::xml {

std::vector<std::string_view> Elements(std::string_view doc, std::string_view name) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::size_t pos = 0;
  while ((pos = doc.find(open, pos)) != std::string_view::npos) {
    const std::size_t after = pos + open.size();
    if (after >= doc.size()) break;
    const char next = doc[after];
    // "<KeyMarker>" must not match a search for "Key".
    if (next != '>' && next != ' ' && next != '/' && next != '\t' && next != '\r' && next != '\n') {
      pos = after;
      continue;
    }
    const std::size_t tagEnd = doc.find('>', after);
    if (tagEnd == std::string_view::npos) break;
    // An empty element still adds an entry, so Text returns an empty string for it and nullopt
    // only when no element was found.
    if (doc[tagEnd - 1] == '/') {
      out.emplace_back();
      pos = tagEnd + 1;
      continue;
    }
    const std::size_t end = doc.find(close, tagEnd + 1);
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(tagEnd + 1, end - tagEnd - 1));
    // Resumes behind the closing tag, so the content just returned is not searched again.
    pos = end + close.size();
  }
  return out;
}

std::optional<std::string> Text(std::string_view doc, std::string_view name) {
  const std::vector<std::string_view> found = Elements(doc, name);
  if (found.empty()) return std::nullopt;
  return Unescape(found.front());
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp);
    // Without a semicolon the entity stays empty, matches no case below and leaves the '&' as
    // plain text.
    const std::string_view entity =
        semi == std::string_view::npos ? std::string_view() : text.substr(amp + 1, semi - amp - 1);
    std::optional<std::int32_t> rune;
    if (entity == "amp") {
      rune = '&';
    } else if (entity == "lt") {
      rune = '<';
    } else if (entity == "gt") {
      rune = '>';
    } else if (entity == "quot") {
      rune = '"';
    } else if (entity == "apos") {
      rune = '\'';
    } else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      std::int32_t v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // The whole digit run must parse: "&#x41;" gives 65 ('A'), while "&#65a;" stops early and is
      // kept as text.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && v > 0 && v <= 0x10FFFF) {
        rune = v;
      }
    }
    if (!rune) {
      out += '&';
      // Steps past the '&' alone, so in "&foo &lt;" the later "&lt;" is still decoded.
      i = amp + 1;
      continue;
    }
    core::AppendRune(out, *rune);
    // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
    i = semi + 1;
  }
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace pelora::s3::xml
