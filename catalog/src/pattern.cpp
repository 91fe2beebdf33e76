// Wraps one compiled PCRE2 expression for searching UTF-8 text. The constructor compiles it and
// the destructor frees it; find returns byte offsets, not text, so PatternMatch::group must be
// given the same text that was searched. The width is defined ahead of pcre2.h because that header
// chooses its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "catalog/pattern.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tunevane::catalog {
namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

}  // namespace

std::string_view PatternMatch::group(std::string_view text, size_t index) const {
  // A group that does not exist and one that took no part in the match both give an empty view.
  if (index >= spans.size() || spans[index].begin == std::string_view::npos) return {};
  return text.substr(spans[index].begin, spans[index].end - spans[index].begin);
}

Pattern::Pattern(std::string_view source) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // UCP makes \w and \d follow Unicode, DOLLAR_ENDONLY stops $ from matching before a final
  // newline, and MATCH_INVALID_UTF lets text with malformed bytes be searched.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error_code,
                        &error_offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    std::fprintf(stderr, "pattern does not compile at %zu: %s\n", static_cast<size_t>(error_offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  // JIT is an optimisation only; the interpreter serves where it is unavailable.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

std::optional<PatternMatch> Pattern::find(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(code_, nullptr));
  if (!md) return std::nullopt;
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
  // Negative values cover both "no match" and match errors, so callers cannot tell them apart.
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.get());
  uint32_t pairs = pcre2_get_ovector_count(md.get());
  PatternMatch match;
  match.spans.resize(pairs);
  // rc is one more than the highest group that matched; spans from rc on stay as resize made them.
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    match.spans[i].begin = ovector[2 * i];
    match.spans[i].end = ovector[2 * i + 1];
  }
  return match;
}

std::string Pattern::remove_first(std::string_view text) const {
  auto match = find(text);
  if (!match) return std::string(text);
  std::string out(text.substr(0, match->begin()));
  out.append(text.substr(match->end()));
  return out;
}

}  // namespace tunevane::catalog
