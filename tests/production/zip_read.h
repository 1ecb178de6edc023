// A zip read back with libzip (consistency checked, data read through its CRC check) and the
// raw general-purpose flags and method of its central directory; the verdict of Info-ZIP's
// unzip and Python's zipfile on it.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_util.h"

namespace orvane::testing_support {

struct ReadEntry {
  std::string name;
  uint16_t flags = 0;  // general-purpose bits of the central directory
  uint16_t method = 0;
  uint32_t mode = 0;   // Unix bits of the external attributes
  time_t mtime = 0;
  std::string data;
};

inline uint16_t zip_u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

inline std::vector<ReadEntry> read_zip(const std::filesystem::path& p, bool with_data = true) {
  std::vector<ReadEntry> out;
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    ADD_FAILURE() << "cannot open " << p << ": " << err;
    return out;
  }
  const std::string bytes = slurp(p);
  size_t at = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    at = bytes.find(std::string("PK\x01\x02", 4), at);
    ReadEntry e;
    e.flags = zip_u16(bytes, at + 8);
    e.method = zip_u16(bytes, at + 10);
    e.name = bytes.substr(at + 46, zip_u16(bytes, at + 28));
    at += 46;
    zip_stat_t st;
    zip_stat_index(za, idx, 0, &st);
    e.mtime = st.mtime;
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, idx, 0, &os, &attr);
    e.mode = attr >> 16;
    if (with_data) {
      zip_file_t* f = zip_fopen_index(za, idx, 0);
      e.data.resize(st.size + 1);
      const zip_int64_t n = zip_fread(f, e.data.data(), e.data.size());
      EXPECT_EQ(n, static_cast<zip_int64_t>(st.size)) << e.name << ": " << zip_file_strerror(f);
      e.data.resize(n < 0 ? 0 : static_cast<size_t>(n));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// Info-ZIP's unzip -t (which calls an archive without entries empty, exit code 1) and
// Python's zipfile accept the archive; a tool that is missing is passed over.
inline void outside_tools_accept(const std::filesystem::path& p, size_t entries) {
  if (entries > 0 && !platform::which("unzip").empty()) {
    const auto r = platform::run({"unzip", "-t", p.string()}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("No errors detected"), std::string::npos) << r.output;
  }
  if (!platform::which("python3").empty()) {
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "bad = z.testzip()\n"
        "methods = {i.compress_type for i in z.infolist()}\n"
        "print(len(z.infolist()), bad, sorted(methods))\n";
    const auto r = platform::run({"python3", "-c", script, p.string()}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string want = std::to_string(entries) + " None " + (entries ? "[8]" : "[]");
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), want);
  }
}

}  // namespace orvane::testing_support
