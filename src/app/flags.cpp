// Command-line flags: parsing in the style administrators know from Go's flag package.

#include "app/flags.h"

#include <algorithm>
#include <optional>

#include "core/strings.h"

namespace pelora::app {
namespace {

// The spellings of a boolean that Go programs accept.
std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count: "yes" or "tRUE" matches neither list and gives no value,
  // which Parse reports as an error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string* value, std::string usage) {
  // The default shown by Usage is copied from *value now, so the caller must set it before this
  // call; what Parse writes later does not change it.
  flags_.push_back(Flag{std::move(name), std::move(usage), value, nullptr, *value});
}

void FlagSet::Bool(std::string name, bool* value, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, value, ""});
}

// The pointer refers into flags_, so defining another flag may invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

// Values are written as the flags are met, so on failure the flags before the bad one keep their
// new values and Args() is empty.
core::Status FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag and stays in the remaining arguments, as does an empty
    // string.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return core::Fail(core::Errorf("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c". "-a=" gives a present but
    // empty value, which does not consume the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (!flag) {
      // Checked only after the lookup failed, so a program that defines its own h or help flag
      // gets that one.
      if (name == "h" || name == "help") return core::Fail(ErrHelp);
      return core::Fail(core::Errorf("flag provided but not defined: -{}", name));
    }
    if (flag->on) {
      // A switch never takes the next argument as its value.
      auto on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on)
        return core::Fail(core::Errorf("invalid boolean value {} for -{}: parse error", core::Quote(*value), name));
      *flag->on = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return core::Fail(core::Errorf("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, even when it starts with a dash.
      value = args[++i];
    }
    flag->text->assign(*value);
  }
  // i is now at the first argument that is not a flag, past any "--", or at the end when none are
  // left.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Pointers are sorted rather than the flags, so flags_ keeps its definition order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // "  -v" is exactly the 4 characters tested below; the added word pushes even a one-letter
    // text flag past that, so its help goes on the next line.
    if (f->text) line += " string";
    // One-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += core::Join(core::Split(f->usage, "\n"), "\n    \t");
    if (!f->default_text.empty()) line += " (default " + core::Quote(f->default_text) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace pelora::app
