// Reading ".env" files: KEY=VALUE lines that complete the process environment
// without overriding it.
//
// Supported: blank lines, "#" comments (whole lines, and after an unquoted value
// when preceded by a blank), an optional "export " prefix, values in single quotes
// (taken literally) or double quotes (with \n, \t, \", \\ escapes), and unquoted
// values with surrounding blanks trimmed. A line that is not of this form makes the
// whole file malformed, and then nothing from it is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of a file's text, or nullopt when it is malformed.
std::optional<EnvEntries> parseDotEnv(std::string_view text);

// Loads the file: every key not yet present in the environment is set. Returns false
// (and changes nothing) when the file is missing, unreadable or malformed.
bool loadDotEnv(const std::string& path);

}  // namespace api
