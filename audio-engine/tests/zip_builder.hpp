// Writes small zip archives for tests, byte by byte, so that a test can choose what real
// archives hold: any member order, repeated names, folders, the compression method
// (stored, deflate, bzip2, zstd, or one no reader supports), the encryption flag and a
// declared size that differs from the data. Compressed data comes from libarchive's
// filters.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tunevane::audio::testing {

enum class ZipMethod : uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93, Imploded = 6 };

struct ZipMember {
  std::string name = {};
  std::string data = {};
  ZipMethod method = ZipMethod::Stored;
  bool encrypted = false;               // sets the flag only; the data stays as given
  std::optional<uint64_t> declared_size = std::nullopt;  // the uncompressed size in the headers
  bool directory = false;
  bool wrong_crc = false;  // the data no longer matches its checksum
  std::optional<std::string> body = std::nullopt;  // stored as the compressed bytes instead
};

namespace zip_detail {

inline uint32_t crc32(const std::string& data) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Runs `data` through one of libarchive's write filters in raw format.
inline std::string filtered(const std::string& data, int (*add_filter)(struct archive*)) {
  struct archive* a = archive_write_new();
  add_filter(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  std::vector<char> out(data.size() * 2 + 4096);
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

// Raw deflate: a gzip stream without its header and trailer.
inline std::string deflated(const std::string& data) {
  std::string gz = filtered(data, archive_write_add_filter_gzip);
  size_t pos = 10;
  const uint8_t flags = static_cast<uint8_t>(gz[3]);
  if (flags & 4) pos += 2 + (static_cast<uint8_t>(gz[pos]) | static_cast<uint8_t>(gz[pos + 1]) << 8);
  if (flags & 8) pos = gz.find('\0', pos) + 1;
  if (flags & 16) pos = gz.find('\0', pos) + 1;
  if (flags & 2) pos += 2;
  return gz.substr(pos, gz.size() - pos - 8);
}

inline std::string compressed(const ZipMember& m) {
  switch (m.method) {
    case ZipMethod::Deflate: return deflated(m.data);
    case ZipMethod::Bzip2: return filtered(m.data, archive_write_add_filter_bzip2);
    case ZipMethod::Zstd: return filtered(m.data, archive_write_add_filter_zstd);
    default: return m.data;
  }
}

inline void put16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

}  // namespace zip_detail

// Writes the archive; `tail_cut` bytes are dropped from its end (a truncated download).
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members, size_t tail_cut = 0) {
  using namespace zip_detail;
  std::string out, central;
  for (const ZipMember& m : members) {
    const std::string name = m.directory && !m.name.ends_with("/") ? m.name + "/" : m.name;
    const std::string data = m.directory ? std::string() : m.data;
    const std::string body = m.directory ? std::string() : m.body ? *m.body : compressed(m);
    const uint32_t crc = crc32(data) ^ (m.wrong_crc ? 0x5A5A5A5Au : 0u);
    const uint32_t size = static_cast<uint32_t>(m.declared_size.value_or(data.size()));
    const uint16_t flags = uint16_t((m.encrypted ? 1 : 0) | 0x800);  // UTF-8 names
    const uint16_t version = m.method == ZipMethod::Zstd ? 63 : m.method == ZipMethod::Bzip2 ? 46 : 20;
    const auto offset = static_cast<uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags);
    put16(out, static_cast<uint16_t>(m.method));
    put16(out, 0);       // time
    put16(out, 0x5821);  // date
    put32(out, crc);
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, 0);
    out += name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, 0x0300 | 63);  // made by Unix
    put16(central, version);
    put16(central, flags);
    put16(central, static_cast<uint16_t>(m.method));
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(body.size()));
    put32(central, size);
    put16(central, static_cast<uint16_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, (m.directory ? 040755u : 0100644u) << 16);
    put32(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(members.size()));
  put16(out, static_cast<uint16_t>(members.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  out.resize(out.size() - std::min(tail_cut, out.size()));
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace tunevane::audio::testing
