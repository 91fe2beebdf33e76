// A compiled regular expression (PCRE2, UTF and Unicode properties, "$" at the very end
// only). Compiled once and shared read-only; matching is safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace tunevane::catalog {

// The Unicode White_Space set, spelled out for use inside a character class: PCRE2's
// \s follows a slightly different set.
inline constexpr std::string_view kWhiteSpaceClassBody =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

struct PatternMatch {
  // Byte ranges into the searched text; a group that took no part is npos..npos.
  struct Span {
    size_t begin = std::string_view::npos;
    size_t end = std::string_view::npos;
  };
  std::vector<Span> spans;  // [0] is the whole match

  size_t begin() const { return spans[0].begin; }
  size_t end() const { return spans[0].end; }
  std::string_view group(std::string_view text, size_t index) const;
};

class Pattern {
 public:
  // `source` is fixed program text; a pattern that does not compile is a programming
  // error and aborts.
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match, if any. Ill-formed UTF-8 in `text` never matches.
  std::optional<PatternMatch> find(std::string_view text) const;
  bool is_match(std::string_view text) const { return find(text).has_value(); }
  // `text` with its leftmost match removed (unchanged when nothing matches).
  std::string remove_first(std::string_view text) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace tunevane::catalog
