/*
 * Reads a file of KEY=value lines into the process environment. The whole text is parsed before
 * the first variable is set, so a malformed line anywhere leaves the environment untouched.
 * Entries keep their file order, duplicates included, and loadDotEnv settles which one counts.
 */
#include "api/dotenv.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"

namespace api {

namespace {

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The carriage return is dropped only at the end, which lets files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Parses the value part of a line; nullopt when malformed.
std::optional<std::string> parseValue(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::string();
  char q = v.front();
  if (q == '\'' || q == '"') {
    std::string out;
    size_t i = 1;
    bool closed = false;
    for (; i < v.size(); ++i) {
      char c = v[i];
      if (c == q) {
        closed = true;
        ++i;
        break;
      }
      // Escapes work only inside double quotes. An escaped quote is added by the default case and
      // so does not close the value; a backslash as the last character is kept as it is, and the
      // value then fails as unclosed.
      if (q == '"' && c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          default: out.push_back(n); break;
        }
        continue;
      }
      out.push_back(c);
    }
    if (!closed) return std::nullopt;
    // After the closing quote only blanks or a comment may follow: "a" # x gives a, while "a"b is
    // malformed.
    std::string_view rest = trim(v.substr(i));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return out;
  }
  // Unquoted: a " #" starts a comment.
  size_t hash = v.find(" #");
  // The hash needs a blank before it, so a#b # c gives a#b.
  if (hash == std::string_view::npos) hash = v.find("\t#");
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  return std::string(trim(v));
}

}  // namespace

std::optional<EnvEntries> parseDotEnv(std::string_view text) {
  EnvEntries out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    // The first equals sign splits the line, so A=b=c gives A the value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    for (char c : key)
      if (!isKeyChar(c)) return std::nullopt;
    auto value = parseValue(line.substr(eq + 1));
    if (!value) return std::nullopt;
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

bool loadDotEnv(const std::string& path) {
  const std::optional<std::string> text = base::readRegularFile(path);
  if (!text) return false;
  auto entries = parseDotEnv(*text);
  if (!entries) return false;
  // Which variables the environment has before the file: a variable already
  // present, even empty, keeps its value; of the file's own lines, a later one of
  // the same name wins.
  std::vector<std::string> fromFile;
  for (const auto& [k, v] : *entries) {
    // Once set below, a name from the file is also found by getenv, so fromFile tells the two
    // apart. With A unset before, A=1 then A=2 ends as 2.
    const bool ours = std::find(fromFile.begin(), fromFile.end(), k) != fromFile.end();
    if (!ours && std::getenv(k.c_str()) != nullptr) continue;
    if (!ours) fromFile.push_back(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  return true;
}

}  // namespace api
