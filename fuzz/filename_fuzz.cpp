// The song file-name parser sees every name found on a disk, old encodings included.
// Whatever the name, parsing ends, stays inside the name's bytes and gives the same
// fields every time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/filename_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  tunevane::catalog::ParsedFilename parsed = tunevane::catalog::parse_filename(name);
  if (!(tunevane::catalog::parse_filename(name) == parsed)) std::abort();
  (void)tunevane::catalog::collapse_whitespace(name);
  return 0;
}
