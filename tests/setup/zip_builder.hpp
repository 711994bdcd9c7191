/*
 * Builds ZIP archives in memory and writes bytes to disk. For each member, build_zip packs the
 * data, appends a local header, name and data to the output, and collects a matching central
 * directory record, which follows after the last member. Headers are filled from the member's
 * fields without being checked against the data, so the two can disagree.
 */
#pragma once
// Writes ZIP archives byte by byte for the extraction tests: any name, method, flag, attribute or CRC,
// so broken and hostile archives can be made as easily as good ones.
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor::test {

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t method = 0;      // 0 stored, 8 deflate, 12 bzip2, 93 zstd; others are written stored
  std::uint16_t flags = 0x0800;  // UTF-8 names
  std::uint32_t unix_mode = 0;   // e.g. 0120777 for a link, 0100755 for an executable
  bool bad_crc = false;
  // Cut to 32 bits when written, so 0x100000005 becomes 5.
  std::uint64_t declared_size = UINT64_MAX;  // overrides the uncompressed size written
};

inline std::string compress_member(const ZipMember& m) {
  const std::string& in = m.data;
  if (m.method == 8) {
    z_stream z{};
    // Negative window bits give raw deflate data without the zlib header and trailer, as ZIP
    // requires.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  if (m.method == 12) {
    // Leaves room above bzip2's worst-case growth: 1000 bytes get 1620. The call then sets len to
    // the size used.
    unsigned int len = static_cast<unsigned int>(in.size() * 1.02 + 600);
    std::string out(len, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned int>(in.size()), 9, 0,
                             0);
    out.resize(len);
    return out;
  }
  if (m.method == 93) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
  }
  return in;
}

// Low byte first, as ZIP requires: 0x0800 becomes 00 08. Higher bits are dropped.
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

inline std::string build_zip(const std::vector<ZipMember>& members) {
  std::string out, cd;
  for (const auto& m : members) {
    const std::string packed = compress_member(m);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    // XOR with a non-zero value always changes the checksum, so it cannot match the data.
    if (m.bad_crc) crc ^= 0xdeadbeef;
    const std::uint32_t usize = m.declared_size == UINT64_MAX ? static_cast<std::uint32_t>(m.data.size())
                                                              : static_cast<std::uint32_t>(m.declared_size);
    // Taken before the local header is appended, because the central record must point at the
    // header's start.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t version = m.method == 93 ? 63 : m.method == 12 ? 46 : 20;
    std::string local;
    put32(local, 0x04034b50);
    put16(local, version);
    put16(local, m.flags);
    put16(local, m.method);
    put16(local, 0);
    // In a DOS date this is month 1, day 1; zero would be no real day.
    put16(local, 0x21);
    put32(local, crc);
    put32(local, static_cast<std::uint32_t>(packed.size()));
    put32(local, usize);
    put16(local, static_cast<std::uint32_t>(m.name.size()));
    put16(local, 0);
    local += m.name;
    out += local;
    out += packed;
    put32(cd, 0x02014b50);
    put16(cd, (3u << 8) | version);  // made by Unix
    put16(cd, version);
    put16(cd, m.flags);
    put16(cd, m.method);
    put16(cd, 0);
    put16(cd, 0x21);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(packed.size()));
    put32(cd, usize);
    put16(cd, static_cast<std::uint32_t>(m.name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    // Unix readers expect the mode in the upper half: 0100755 is 0x81ED and becomes 0x81ED0000.
    put32(cd, m.unix_mode << 16);
    put32(cd, offset);
    cd += m.name;
  }
  // Must be read before the directory is appended.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Creates missing parent directories and replaces an existing file.
inline void write_file_or_throw(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("write " + p.string());
}

}  // namespace pelmor::test
