// The strict JSON reader, in both its forms. They share one grammar, so they must agree
// on every text but one holding a repeated key (which only the tree keeps, and may then
// refuse for a later fault), refuse with the same words, and whatever they accept must be written in a form read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/json_tree.hpp"
#include "common/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tunevane::read_json(text);
  auto tree = tunevane::read_json_tree(text);
  if (value.ok()) {
    if (!tree.ok()) std::abort();
    auto again = tunevane::read_json(tunevane::write_json(*value));
    if (!again.ok() || *again != *value) std::abort();
  } else if (!value.error().starts_with("duplicate key")) {
    if (tree.ok() || tree.error() != value.error()) std::abort();
  }
  if (tree.ok()) (void)tunevane::describe_json_node(*tree);
  return 0;
}
