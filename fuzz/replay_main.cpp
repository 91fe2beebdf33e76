// The plain driver of a fuzz target: hands every file of the folders (or the files) named
// on the command line to the target once, so that a checked-in corpus, findings fixed
// included, is replayed by the ordinary test run with whatever sanitizers that build has.
// A folder with no file in it fails, so a corpus that went missing is noticed.
// "-dict=FILE" reads the target's dictionary by libFuzzer's rules and fails where
// libFuzzer would refuse it or drop a word unseen, so a dictionary that broke is noticed
// by the test run rather than by the next fuzzing session.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// libFuzzer keeps only words up to this length and says nothing of the others.
constexpr size_t kMaxWordBytes = 64;

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One entry, `name="word"` or `"word"`, with the escapes \\ \" and \xAB.
std::optional<std::string> dictionary_word(std::string_view line) {
  size_t left = 0, right = line.size() - 1;
  while (left < right && std::isspace(static_cast<unsigned char>(line[left]))) ++left;
  while (right > left && std::isspace(static_cast<unsigned char>(line[right]))) --right;
  if (right - left < 2 || line[right] != '"') return std::nullopt;
  --right;
  while (left < right && line[left] != '"') ++left;
  if (left >= right) return std::nullopt;
  std::string word;
  for (size_t at = left + 1; at <= right; ++at) {
    const auto c = static_cast<unsigned char>(line[at]);
    if (!std::isprint(c) && !std::isspace(c)) return std::nullopt;
    if (c != '\\') {
      word.push_back(static_cast<char>(c));
    } else if (at + 1 <= right && (line[at + 1] == '\\' || line[at + 1] == '"')) {
      word.push_back(line[++at]);
    } else if (at + 3 <= right && line[at + 1] == 'x' && hex_value(line[at + 2]) >= 0 && hex_value(line[at + 3]) >= 0) {
      word.push_back(static_cast<char>(hex_value(line[at + 2]) * 16 + hex_value(line[at + 3])));
      at += 3;
    } else {
      return std::nullopt;
    }
  }
  return word;
}

bool check_dictionary(const std::filesystem::path& file) {
  const std::optional<std::string> text = read_file(file);
  if (!text || text->empty()) {
    std::fprintf(stderr, "%s: the dictionary is missing or empty\n", file.c_str());
    return false;
  }
  std::istringstream lines(*text);
  std::string line;
  size_t number = 0, words = 0;
  while (std::getline(lines, line)) {
    ++number;
    const size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::optional<std::string> word = dictionary_word(line);
    if (!word) {
      std::fprintf(stderr, "%s:%zu: libFuzzer cannot read this line: %s\n", file.c_str(), number, line.c_str());
      return false;
    }
    if (word->size() > kMaxWordBytes) {
      std::fprintf(stderr, "%s:%zu: a word of %zu bytes, libFuzzer drops words over %zu\n", file.c_str(), number,
                   word->size(), kMaxWordBytes);
      return false;
    }
    ++words;
  }
  if (words == 0) {
    std::fprintf(stderr, "%s: the dictionary has no word\n", file.c_str());
    return false;
  }
  return true;
}

bool replay(const std::filesystem::path& file) {
  const std::optional<std::string> bytes = read_file(file);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-dict=")) {
      if (!check_dictionary(std::filesystem::path(arg.substr(6)))) return 1;
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      if (files.empty()) {
        std::fprintf(stderr, "no input in %s\n", argv[i]);
        return 1;
      }
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      if (!replay(f)) return 1;
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}
