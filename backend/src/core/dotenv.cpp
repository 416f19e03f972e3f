#include "core/dotenv.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/env.hpp"

namespace orvex {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string unescape_double_quoted(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '"':
      case '\'':
      case '\\': out.push_back(c); break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// Position of the closing quote of a value that opens at `open`, or npos.
std::size_t find_closing_quote(std::string_view text, std::size_t open) {
  const char q = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (q == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == q) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t e = text.find('\n', from);
  return e == std::string_view::npos ? text.size() : e;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 BOM

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = line_end(text, pos);
    const std::size_t next_line = eol + 1;
    const std::size_t line_start = pos;
    const std::string_view line = text.substr(line_start, eol - line_start);
    pos = next_line;

    std::size_t i = skip_blanks(line, 0);
    if (i == line.size() || line[i] == '#') continue;
    if (line.substr(i, 6) == "export" && i + 6 < line.size() && is_blank(line[i + 6])) {
      i = skip_blanks(line, i + 6);
    }
    const std::size_t name_start = i;
    if (i == line.size() || !is_name_start(line[i])) continue;
    while (i < line.size() && is_name_char(line[i])) ++i;
    const std::string_view name = line.substr(name_start, i - name_start);
    i = skip_blanks(line, i);
    if (i == line.size() || line[i] != '=') continue;
    i = skip_blanks(line, i + 1);

    if (i < line.size() && (line[i] == '\'' || line[i] == '"')) {
      // Quoted: search in the whole text, the value may span lines.
      const std::size_t open = line_start + i;
      const std::size_t close = find_closing_quote(text, open);
      if (close == std::string_view::npos) continue;
      const std::size_t close_eol = line_end(text, close);
      const std::string_view after = text.substr(close + 1, close_eol - close - 1);
      const std::size_t j = skip_blanks(after, 0);
      if (j != after.size() && after[j] != '#') continue;
      const std::string_view raw = text.substr(open + 1, close - open - 1);
      out.emplace_back(std::string(name),
                       text[open] == '"' ? unescape_double_quoted(raw) : std::string(raw));
      pos = close_eol + 1;
      continue;
    }

    std::string_view value = line.substr(i);
    for (std::size_t k = 1; k < value.size(); ++k) {
      if (value[k] == '#' && (value[k - 1] == ' ' || value[k - 1] == '\t')) {
        value = value.substr(0, k);
        break;
      }
    }
    out.emplace_back(std::string(name), std::string(trim_right(value)));
  }
  return out;
}

int load_dotenv(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return 0;
  std::ifstream in(path, std::ios::binary);
  if (ec || !in || std::filesystem::is_directory(status)) {
    throw DotenvError("cannot read " + path.string() + ": " +
                      (ec ? ec.message() : std::string(std::strerror(errno))));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw DotenvError("cannot read " + path.string());

  // Last value per name, first-appearance order.
  std::vector<std::string> order;
  std::map<std::string, std::string> last;
  for (auto& [name, value] : parse_dotenv(ss.str())) {
    if (!last.count(name)) order.push_back(name);
    last[name] = std::move(value);
  }
  int set_count = 0;
  for (const auto& name : order) {
    if (env::get(name)) continue;
    env::set(name, last.at(name));
    ++set_count;
  }
  return set_count;
}

namespace {

// Whether the line (without its line end) assigns `name`.
bool assigns(std::string_view line, std::string_view name) {
  std::size_t i = skip_blanks(line, 0);
  if (line.substr(i, 6) == "export" && i + 6 < line.size() && is_blank(line[i + 6])) {
    i = skip_blanks(line, i + 6);
  }
  if (line.substr(i, name.size()) != name) return false;
  i = skip_blanks(line, i + name.size());
  return i < line.size() && line[i] == '=';
}

}  // namespace

std::string set_dotenv_value(std::string_view text, std::string_view name, std::string_view value) {
  const std::string assignment = std::string(name) + "=" + std::string(value);
  const std::string_view newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  out.reserve(text.size() + assignment.size() + 2);
  bool found = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = line_end(text, pos);
    std::string_view line = text.substr(pos, eol - pos);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    if (assigns(line, name)) {
      found = true;
      out += assignment;
    } else {
      out += line;
    }
    if (cr) out += '\r';
    if (eol < text.size()) out += '\n';
    pos = eol + 1;
  }
  if (!found) {
    if (!out.empty() && out.back() != '\n') out += newline;
    out += assignment;
    out += newline;
  }
  return out;
}

}  // namespace orvex
