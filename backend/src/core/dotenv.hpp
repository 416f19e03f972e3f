#pragma once
// The `.env` file: NAME=value lines that fill gaps in the process
// environment before anything is configured.
//
// Syntax accepted, line by line:
//   - blank lines and lines starting with `#` are skipped;
//   - an optional `export ` prefix; NAME is [A-Za-z_][A-Za-z0-9_]*;
//     white space around NAME, `=` and the value is ignored;
//   - an unquoted value ends at a `#` that follows white space (inline
//     comment) or at the end of the line;
//   - '...' is literal (no escapes); "..." understands \n \r \t \" \\ \'
//     and keeps any other backslash as written; a quoted value may span
//     lines; after the closing quote only white space or a comment may follow;
//   - lines without `=`, with an invalid name, with an unterminated quote or
//     with junk after a closing quote are ignored.
// No variable expansion: `$X` is kept as written.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

class DotenvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The assignments in file order; a name may appear more than once.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Sets every variable of the file that is not set in the process environment
// (a variable set to the empty text counts as set and keeps its value). When a
// name repeats, its last value is used. Returns how many variables were set;
// a missing file gives 0. Throws DotenvError when the file exists but cannot
// be read, so a broken configuration is not silently skipped.
int load_dotenv(const std::filesystem::path& path);

// `text` with every line that assigns `name` ("NAME=...", also with blanks
// around the name or an `export ` prefix) replaced by "NAME=value". When no
// line does, "NAME=value" is added as a line of its own at the end (after a
// line end for a last line that has none). Every other line stays exactly as
// it was, line ends included.
std::string set_dotenv_value(std::string_view text, std::string_view name, std::string_view value);

}  // namespace orvex
