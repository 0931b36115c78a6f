// The little XML that S3 answers with, read without a parser library: its
// documents are flat, machine-written and never mix an element's name with
// a parent of the same name, so finding elements by name is exact enough,
// and it keeps expat or libxml2 out of a module that reads five tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::s3::xml {

// The raw content of every <name>…</name> (or empty <name/>) in `doc`, in
// order, markup of nested elements included. An element left open ends the
// list.
std::vector<std::string_view> Elements(std::string_view doc, std::string_view name);
// The text of the first such element with its entities decoded; nullopt
// when there is none.
std::optional<std::string> Text(std::string_view doc, std::string_view name);

// The five named entities and numeric character references decoded; an
// unknown entity is kept as it is.
std::string Unescape(std::string_view text);
// & < > " ' as entities, for text put into a request body.
std::string Escape(std::string_view text);

}  // namespace pelora::s3::xml
