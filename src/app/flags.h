// Command-line flags with the conventions administrators know from Go
// programs: "-name value", "-name=value", the same with two dashes, switches
// that take no value ("-version", or "-version=false" to spell it out), "--"
// ends the flags, and parsing stops at the first argument that is not a
// flag. Not thread-safe; used once at start-up.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelora::app {

// Returned by Parse for -h, -help and --help when no such flag is defined.
inline const core::Error ErrHelp = core::Error::Sentinel("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag that writes into `*value` when given. The pointers must
  // outlive Parse. Defaults are whatever `*value` holds beforehand.
  void String(std::string name, std::string* value, std::string usage);
  void Bool(std::string name, bool* value, std::string usage);

  // Parses the arguments that follow the program name. Fails with ErrHelp,
  // or with the text to show above the usage ("flag provided but not
  // defined: -x", "flag needs an argument: -listen", "invalid boolean value
  // \"maybe\" for -version: parse error", "bad flag syntax: ---x").
  core::Status Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and each flag, sorted by name, with its help text.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;  // set for text flags
    bool* on = nullptr;           // set for switches
    std::string default_text;     // a text flag's value when defined
  };
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace pelora::app
