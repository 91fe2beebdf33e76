/*
 * Reads JSON into a tree of JsonNode values that record where each value and key stood in the
 * text, and words nodes and positions for messages. read_json_tree has JsonParser call a
 * TreeBuilder, which places each value in the innermost container on its open_ stack, or in root_
 * when none is open. Repeated keys are all kept, in text order, since key() appends without
 * comparing.
 */
#include "common/json_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/json_parser.hpp"

namespace tunevane {
namespace detail {

// Each branch puts the high bits in the lead byte and six bits in each byte after it: U+20AC takes
// the third branch and gives E2 82 AC. Surrogates and values above 0x10FFFF are not filtered here;
// that is up to the caller.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace detail
namespace {

class TreeBuilder {
 public:
  // put() returns the address of a node, never null, so it converts to true here.
  bool null(detail::JsonSpan s) { return put(JsonNode::Kind::Null, s); }
  bool boolean(bool v, detail::JsonSpan s) {
    put(JsonNode::Kind::Bool, s)->boolean = v;
    return true;
  }
  bool unsigned_integer(uint64_t v, detail::JsonSpan s) {
    put(JsonNode::Kind::Unsigned, s)->unsigned_value = v;
    return true;
  }
  bool negative_integer(int64_t v, detail::JsonSpan s) {
    put(JsonNode::Kind::Negative, s)->negative_value = v;
    return true;
  }
  bool floating(double v, std::string_view written, detail::JsonSpan s) {
    JsonNode* n = put(JsonNode::Kind::Float, s);
    n->float_value = v;
    // The spelling from the text is kept beside the double, so that describe_json_node can quote
    // the number from it instead of formatting the value.
    n->text.assign(written);
    return true;
  }
  bool string(std::string&& v, detail::JsonSpan s) {
    put(JsonNode::Kind::String, s)->text = std::move(v);
    return true;
  }
  bool begin_object(JsonTextPos at) { return open(JsonNode::Kind::Object, at); }
  bool begin_array(JsonTextPos at) { return open(JsonNode::Kind::Array, at); }
  bool key(std::string&& k, JsonTextPos at) {
    // The member starts with a default value, which place() then hands out for the next value;
    // each value in an object therefore needs its key() call first.
    JsonNode::Member& m = open_.back()->members.emplace_back();
    m.key = std::move(k);
    m.key_pos = at;
    return true;
  }
  bool end_object(JsonTextPos end) { return close(end); }
  bool end_array(JsonTextPos end) { return close(end); }
  // Every callback returns true, so the builder has no error of its own to tell.
  std::string take_error() { return {}; }

  JsonNode take() { return std::move(root_); }

 private:
  // Where the next value goes. Only the innermost open container grows, so the
  // pointers to the outer ones stay valid.
  JsonNode* place() {
    if (open_.empty()) return &root_;
    JsonNode* top = open_.back();
    if (top->kind == JsonNode::Kind::Object) return &top->members.back().value;
    return &top->items.emplace_back();
  }

  JsonNode* put(JsonNode::Kind kind, detail::JsonSpan s) {
    JsonNode* n = place();
    n->kind = kind;
    n->begin = s.begin;
    n->end = s.end;
    return n;
  }

  bool open(JsonNode::Kind kind, JsonTextPos at) {
    JsonNode* n = place();
    n->kind = kind;
    // Only the start is known yet; close() fills in the end through the pointer pushed here.
    n->begin = at;
    open_.push_back(n);
    return true;
  }

  bool close(JsonTextPos end) {
    open_.back()->end = end;
    open_.pop_back();
    return true;
  }

  JsonNode root_;
  // Outermost first. The bottom pointer is to root_ itself, so the builder must not be moved or
  // copied while containers are open.
  std::vector<JsonNode*> open_;
};

}  // namespace

std::string json_at_text(JsonTextPos pos) { return fmt::format(" at line {} column {}", pos.line, pos.column); }

Result<JsonNode> read_json_tree(std::string_view text, size_t max_depth) {
  TreeBuilder builder;
  // A caller can lower the depth limit but not raise it above kJsonTreeMaxDepth.
  detail::JsonParser parser(text, std::min(max_depth, kJsonTreeMaxDepth), builder);
  TRY(parser.parse());
  return builder.take();
}

std::string describe_json_node(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case JsonNode::Kind::Negative: return fmt::format("integer `{}`", node.negative_value);
    case JsonNode::Kind::Float: return fmt::format("floating point `{}`", text_excerpt(node.text));
    case JsonNode::Kind::String: return fmt::format("string \"{}\"", text_excerpt(node.text));
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace tunevane
