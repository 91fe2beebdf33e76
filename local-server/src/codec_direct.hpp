// A quick reading of the frames this program's own writers write: the tag first, the
// fields of every record in their declared order, no key the record does not know, and
// strings without \u escapes. Such a frame is read in one pass from the text straight
// into the record, with no grammar events, tables or frames in between: a rotation
// update of a full line in less than half the time, and the phones wait on that read.
//
// The quick reader decides nothing: at the first thing it is not sure of (any of the
// forms above, a value of a wrong type or out of range, a missing field, any fault of the
// text) it gives up, and the whole text goes to the streaming reader, whose results and
// refusals are the ones the program keeps. What it does read is what that reader reads.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "common/json_parser.hpp"
#include "common/text.hpp"

namespace tunevane::protocol::detail {

class DirectCursor {
 public:
  explicit DirectCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool next_is(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
  }
  bool at_end() {
    skip_ws();
    return p_ == end_;
  }
  bool word(std::string_view w) {
    skip_ws();
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // Containers nest no deeper than the strict reader allows, whatever the types say.
  bool open(char c) { return take(c) && ++depth_ <= kJsonMaxDepth; }
  void closed() { --depth_; }

  // True, and past it, when the next string is `name` (of N bytes) followed by its colon.
  template <size_t N>
  bool key(std::string_view name) {
    skip_ws();
    if (static_cast<size_t>(end_ - p_) < N + 2 || p_[0] != '"' || std::memcmp(p_ + 1, name.data(), N) != 0 ||
        p_[N + 1] != '"')
      return false;
    p_ += N + 2;
    return take(':');
  }

  // A string of plain bytes only (a tag): the view of them in the text.
  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    p_ = run_end(p_);
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) p_ = run_end(p_ + 1);
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* run = p_;
    bool escaped = false;
    while (true) {
      p_ = run_end(p_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {  // a byte of a UTF-8 sequence, checked before the walk
        ++p_;
        continue;
      }
      if (c == '"') {
        if (escaped)
          out.append(run, p_);
        else
          out.assign(run, p_);
        ++p_;
        return true;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a control byte, or a text cut short
      if (!escaped) out.clear();
      out.append(run, p_);
      escaped = true;
      const int unescaped = tunevane::detail::json_short_escape(p_[1]);
      if (unescaped < 0) return false;  // \u, and anything else
      out.push_back(static_cast<char>(unescaped));
      p_ += 2;
      run = p_;
    }
  }

  // A number by the JSON grammar, as the strict reader hands it over: an integer that
  // fits 64 bits as its magnitude and sign, anything else as a float.
  struct Number {
    bool is_float = false;
    bool negative = false;
    uint64_t magnitude = 0;
    double value = 0.0;
  };
  bool number(Number& n) {
    skip_ws();
    const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    tunevane::detail::JsonNumberShape shape;
    const char* why = nullptr;
    size_t k = 0;
    if (!tunevane::detail::scan_json_number(rest, k, shape, why)) return false;
    p_ += k;
    n.negative = shape.negative;
    n.is_float = shape.is_float;
    if (!n.is_float) {
      // Nineteen digits always fit 64 bits; the ids and counts of a frame are that short.
      bool fits = true;
      if (shape.int_end - shape.int_start <= 19) {
        n.magnitude = 0;
        for (size_t d = shape.int_start; d < shape.int_end; ++d) n.magnitude = n.magnitude * 10 + (rest[d] - '0');
      } else {
        auto [at, ec] = std::from_chars(rest.data() + shape.int_start, rest.data() + shape.int_end, n.magnitude);
        (void)at;
        fits = ec == std::errc();
      }
      if (fits && (!n.negative || n.magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1))
        return true;
      n.is_float = true;  // past 64 bits
    }
    auto [at, ec] = std::from_chars(rest.data(), rest.data() + k, n.value);
    (void)at;
    // Out of range, too small or too large, is the strict reader's to settle.
    return ec == std::errc() && std::isfinite(n.value);
  }

 private:
  const char* run_end(const char* from) const {
    return reinterpret_cast<const char*>(
        plain_ascii_end(reinterpret_cast<const unsigned char*>(from), reinterpret_cast<const unsigned char*>(end_)));
  }

  const char* p_;
  const char* end_;
  size_t depth_ = 1;  // the message's own object
};

template <typename T>
bool read_direct(DirectCursor& c, T& out);

template <Described T, size_t I>
bool read_field_direct(DirectCursor& c, T& out) {
  return read_direct(c, out.*(std::get<I>(Schema<T>::fields).member));
}

template <Described T>
struct DirectRecord {
  static constexpr size_t count = field_count<T>;
  static constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(DirectCursor&, T&), sizeof...(I)>{&read_field_direct<T, I>...};
  }(std::make_index_sequence<count>{});
  static constexpr uint64_t required = []<size_t... I>(std::index_sequence<I...>) {
    return ((std::get<I>(Schema<T>::fields).reading == Reading::kRequired ? uint64_t{1} << I : 0) | ... | 0);
  }(std::make_index_sequence<count>{});
};

// The members after a record's opening brace (and, for a message, after its tag, which
// `after_member` says), to its closing brace.
template <Described T>
bool read_members_direct(DirectCursor& c, T& out, bool after_member) {
  using R = DirectRecord<T>;
  static_assert(R::count <= 64, "fields given are kept as bits of one word");
  uint64_t given = 0;
  size_t next = 0;
  if (!c.take('}')) {
    if (after_member && !c.take(',')) return false;
    while (true) {
      // The keys are tried from the one after the last met, each compared at the cursor
      // with its length known here.
      size_t i = R::count;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((I >= next && c.template key<std::get<I>(Schema<T>::fields).key.size()>(
                                 std::get<I>(Schema<T>::fields).key) &&
                (i = I, true)) ||
               ...);
      }(std::make_index_sequence<R::count>{});
      if (i == R::count || !R::readers[i](c, out)) return false;
      given |= uint64_t{1} << i;
      next = i + 1;
      if (c.take(',')) continue;
      if (c.take('}')) break;
      return false;
    }
  }
  c.closed();
  return (given & R::required) == R::required;
}

template <typename T>
bool read_direct(DirectCursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return c.string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.word("true")) {
      out = true;
      return true;
    }
    if (c.word("false")) {
      out = false;
      return true;
    }
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    DirectCursor::Number n;
    if (!c.number(n) || n.is_float) return false;
    using Limits = std::numeric_limits<T>;
    if (!n.negative || n.magnitude == 0) {
      if (n.magnitude > static_cast<uint64_t>(Limits::max())) return false;
      out = static_cast<T>(n.magnitude);
      return true;
    }
    if constexpr (std::is_signed_v<T>) {
      const auto v = static_cast<int64_t>(0 - n.magnitude);
      if (v < static_cast<int64_t>(Limits::min())) return false;
      out = static_cast<T>(v);
      return true;
    }
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    DirectCursor::Number n;
    if (!c.number(n)) return false;
    if (n.is_float)
      out = n.value;
    else if (!n.negative || n.magnitude == 0)
      out = static_cast<double>(n.magnitude);
    else
      out = static_cast<double>(static_cast<int64_t>(0 - n.magnitude));
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (c.next_is('n')) {
      if (!c.word("null")) return false;
      out.reset();
      return true;
    }
    return read_direct(c, out.emplace());
  } else if constexpr (IsVector<T>::value) {
    if (!c.open('[')) return false;
    out.clear();
    if (!c.take(']')) {
      do {
        if (!read_direct(c, out.emplace_back())) return false;
      } while (c.take(','));
      if (!c.take(']')) return false;
    }
    c.closed();
    return true;
  } else {
    static_assert(Described<T>, "a field type the codec cannot read");
    // A record given as an array is the streaming reader's.
    return c.open('{') && read_members_direct(c, out, false);
  }
}

template <typename Variant, size_t I>
bool read_alternative_direct(DirectCursor& c, std::optional<Variant>& out) {
  using T = std::variant_alternative_t<I, Variant>;
  auto& message = out.emplace(std::in_place_index<I>, T{});
  return read_members_direct(c, std::get<I>(message), true) && c.at_end();
}

// The message, or nothing when the streaming reader must read the text.
template <typename Variant>
std::optional<Variant> read_message_direct(std::string_view text) {
  static constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(DirectCursor&, std::optional<Variant>&), sizeof...(I)>{
        &read_alternative_direct<Variant, I>...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (first_invalid_utf8(text) != std::string_view::npos) return std::nullopt;
  DirectCursor c(text);
  std::string_view key, tag;
  if (!c.take('{') || !c.plain_string(key) || key != "type" || !c.take(':') || !c.plain_string(tag))
    return std::nullopt;
  for (size_t i = 0; i < kTags<Variant>.size(); ++i) {
    if (kTags<Variant>[i] != tag) continue;
    std::optional<Variant> out;
    if (!readers[i](c, out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace tunevane::protocol::detail
