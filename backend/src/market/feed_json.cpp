#include "market/feed_json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvex::market::feed_json {

namespace {

// Bytes that a string may contain as they are: printable ASCII other than
// the quote and the backslash.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a number token too large or too small for a double: true when it is
// too large. The decimal exponent of its leading digit decides.
bool overflows(std::string_view tok) {
  if (!tok.empty() && tok.front() == '-') tok.remove_prefix(1);
  const auto e = tok.find_first_of("eE");
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = tok.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);  // saturate
    }
    if (negative) exp = -exp;
    tok = tok.substr(0, e);
  }
  const auto dot = tok.find('.');
  const std::string_view int_part = tok.substr(0, dot);
  const auto first = int_part.find_first_not_of('0');
  long long lead = 0;
  if (first != std::string_view::npos) {
    lead = static_cast<long long>(int_part.size() - first) - 1;
  } else {
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : tok.substr(dot + 1);
    const auto nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return false;  // zero
    lead = -static_cast<long long>(nz) - 1;
  }
  return lead + exp > 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view text, std::vector<Node>& nodes) : s_(text), nodes_(nodes) {}

  std::size_t count() const { return count_; }

  bool run() {
    skip_ws();
    if (!value({}, false, 0)) return false;
    skip_ws();
    return pos_ == s_.size();
  }

 private:
  // The vector keeps its size from one message to the next (until the
  // owner releases a large one), so appending is a store and a count.
  void add(std::string_view key, std::string_view text, std::uint32_t next, Kind kind, bool key_escaped,
           bool text_escaped) {
    if (count_ == nodes_.size()) grow();
    Node& n = nodes_[count_++];
    n.key = key;
    n.text = text;
    n.next = next;
    n.kind = kind;
    n.key_escaped = key_escaped;
    n.text_escaped = text_escaped;
  }
  // Doubles, but never far past what this text can need: every value takes
  // at least one byte and every further one a separator, so a valid text of
  // n bytes has at most (n + 1) / 2 nodes (a damaged one a few more, one per
  // container left open). Storage then stays within a fixed multiple of the
  // message size.
  [[gnu::noinline]] void grow() {
    const std::size_t most = (s_.size() + 1) / 2 + static_cast<std::size_t>(kMaxDepth) + 2;
    const std::size_t doubled = std::max<std::size_t>(256, nodes_.size() * 2);
    const std::size_t want = std::max(nodes_.size() + 1, std::min(doubled, most));
    nodes_.reserve(want);  // exactly: resize alone may double the capacity
    nodes_.resize(want);
  }

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return;  // the usual case
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  bool value(std::string_view key, bool key_escaped, int depth) {
    if (at_end()) return false;
    const std::size_t index = count_;
    add(key, {}, 0, Kind::Null, key_escaped, false);
    const std::size_t start = pos_;
    switch (s_[pos_]) {
      case '{':
        if (!object(depth + 1)) return false;
        nodes_[index].kind = Kind::Object;
        nodes_[index].text = std::string_view(s_.data() + start, pos_ - start);
        break;
      case '[':
        if (!array(depth + 1)) return false;
        nodes_[index].kind = Kind::Array;
        nodes_[index].text = std::string_view(s_.data() + start, pos_ - start);
        break;
      case '"': {
        std::string_view content;
        bool escaped = false;
        if (!string(content, escaped)) return false;
        nodes_[index].kind = Kind::String;
        nodes_[index].text = content;
        nodes_[index].text_escaped = escaped;
        break;
      }
      case 't':
        if (!literal("true")) return false;
        nodes_[index].kind = Kind::True;
        break;
      case 'f':
        if (!literal("false")) return false;
        nodes_[index].kind = Kind::False;
        break;
      case 'n':
        if (!literal("null")) return false;
        nodes_[index].kind = Kind::Null;
        break;
      default:
        if (!number()) return false;
        nodes_[index].kind = Kind::Number;
        nodes_[index].text = std::string_view(s_.data() + start, pos_ - start);
        break;
    }
    nodes_[index].next = static_cast<std::uint32_t>(count_);
    return true;
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (peek() != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      skip_ws();
      if (peek() != ':') return false;
      ++pos_;
      skip_ws();
      if (peek() == '"') {
        // The usual member, a string: no need for the general value path.
        std::string_view text;
        bool text_escaped = false;
        if (!string(text, text_escaped)) return false;
        const auto next = static_cast<std::uint32_t>(count_ + 1);
        add(key, text, next, Kind::String, escaped, text_escaped);
      } else if (!value(key, escaped, depth)) {
        return false;
      }
      skip_ws();
      const char c = peek();
      ++pos_;
      if (c == '}') return true;
      if (c != ',') return false;
      skip_ws();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!value({}, false, depth)) return false;
      skip_ws();
      const char c = peek();
      ++pos_;
      if (c == ']') return true;
      if (c != ',') return false;
      skip_ws();
    }
  }

  // At the opening quote; leaves pos_ after the closing quote. Inline for
  // the plain text that nearly every string is; the rest goes out of line.
  [[gnu::always_inline]] bool string(std::string_view& content, bool& escaped) {
    const std::size_t start = pos_ + 1;
    const std::size_t p = skip_plain(s_.data(), start, s_.size());
    if (p < s_.size() && s_[p] == '"') {
      content = std::string_view(s_.data() + start, p - start);
      pos_ = p + 1;
      return true;
    }
    pos_ = p;
    return string_rest(start, content, escaped);
  }

  // From the first byte that is not plain text to the closing quote.
  [[gnu::noinline]] bool string_rest(std::size_t start, std::string_view& content, bool& escaped) {
    const std::size_t n = s_.size();
    const char* data = s_.data();
    for (;;) {
      if (pos_ >= n) return false;
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        content = std::string_view(data + start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        return false;  // a raw control character
      }
      pos_ = skip_plain(data, pos_, n);
    }
  }

  // The first position at or after p that is not a plain string byte,
  // eight bytes at a time. In the mask, a flagged byte is special or lies
  // above a special one (a borrow can only run upwards, and only out of a
  // special byte), so the lowest flag is exactly the first special byte.
  [[gnu::always_inline]] static std::size_t skip_plain(const char* data, std::size_t p, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Borrows run towards higher-addressed bytes only on little-endian
    // machines; elsewhere the byte loop alone does the work.
    while (std::endian::native == std::endian::little && p + 8 <= n) {
      std::uint64_t w = 0;
      std::memcpy(&w, data + p, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      // High bit of (x - 1) for a byte of x: zero (a quote, a backslash) or
      // at least 0x81; of (w - 0x20): below 0x20 or at least 0xA0; of w:
      // at least 0x80. Together: exactly the special bytes (and, through
      // borrows, bytes above one).
      const std::uint64_t special = ((quote - kOnes) | (slash - kOnes) | (w - kOnes * 0x20) | w) & kHigh;
      if (special != 0) return p + static_cast<std::size_t>(std::countr_zero(special) / 8);
      p += 8;
    }
    while (p < n && kPlain[static_cast<unsigned char>(data[p])]) ++p;
    return p;
  }

  // At the backslash.
  bool escape() {
    ++pos_;
    if (at_end()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        int cp = hex4();
        if (cp < 0) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          const int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(s_[pos_ + static_cast<std::size_t>(i)]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  // One well-formed UTF-8 sequence (Unicode table 3-7) starting at pos_.
  bool utf8() {
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    const std::size_t left = s_.size() - pos_;
    const unsigned char b0 = byte(0);
    int len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (left < static_cast<std::size_t>(len)) return false;
    const unsigned char b1 = byte(1);
    if (b1 < lo || b1 > hi) return false;
    for (int i = 2; i < len; ++i) {
      const unsigned char b = byte(static_cast<std::size_t>(i));
      if (b < 0x80 || b > 0xBF) return false;
    }
    pos_ += static_cast<std::size_t>(len);
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  // A number beyond the double range is refused (strict parsers refuse to
  // turn it into infinity); one that underflows reads as zero.
  bool number() {
    const std::size_t start = pos_;
    if (!number_token()) return false;
    const std::string_view tok = s_.substr(start, pos_ - start);
    if (tok.size() <= 15 && tok.find_first_of(".eE") == std::string_view::npos) return true;
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v, std::chars_format::general);
    (void)ptr;
    return ec != std::errc::result_out_of_range || !overflows(tok);
  }

  bool number_token() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    return true;
  }

  std::string_view s_;
  std::vector<Node>& nodes_;
  std::size_t count_ = 0;
  std::size_t pos_ = 0;
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t read_hex4(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex_value(s[at + i]));
  return v;
}

// Decodes the escapes of text the parser has validated.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = read_hex4(raw, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::uint32_t low = read_hex4(raw, i + 3);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        out += e;
        break;  // '"', '\\', '/'
    }
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc{} || ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return v;
}

}  // namespace

bool Document::parse(std::string_view text) {
  count_ = 0;
  Parser parser(text, nodes_);
  if (!parser.run()) return false;
  count_ = parser.count();
  return true;
}

void Document::release_large() {
  if (nodes_.capacity() <= kRetainedNodes) return;
  std::vector<Node>().swap(nodes_);
  count_ = 0;
}

const Node* Document::find(const Node& object, std::string_view key) const {
  if (object.kind != Kind::Object) return nullptr;
  const Node* found = nullptr;
  for_each_child(object, [&](const Node& member) {
    if (key_is(member, key)) found = &member;
  });
  return found;
}

bool key_is(const Node& node, std::string_view name) {
  if (!node.key_escaped) return node.key == name;
  return unescape(node.key) == name;
}

std::string string_value(const Node& node) { return node.text_escaped ? unescape(node.text) : std::string(node.text); }

std::optional<double> to_double(const Node& node) {
  if (node.kind == Kind::Number) return parse_decimal(node.text);
  if (node.kind != Kind::String) return std::nullopt;
  if (!node.text_escaped) return parse_decimal(node.text);
  return parse_decimal(unescape(node.text));
}

std::optional<std::int64_t> to_int64(const Node& node) {
  if (node.kind == Kind::Number) {
    if (node.text.find_first_of(".eE") == std::string_view::npos) return parse_integer(node.text);
    const auto d = parse_decimal(node.text);
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (!d || *d != std::trunc(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*d);
  }
  if (node.kind != Kind::String) return std::nullopt;
  const std::string text = string_value(node);
  return parse_integer(text);
}

}  // namespace orvex::market::feed_json
