// Zip archives made entry by entry as a test needs them (each entry's method and level, its
// attributes, folder entries, encryption), and what an archive holds as it is stored: each
// entry's compressed bytes, method, attributes and unpacked bytes. Made and read with libzip.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace quarn::test_support {

struct TCraftedEntry {
  std::string Name;  // ending with "/": a folder entry
  std::string Bytes;
  int32_t Method = ZIP_CM_DEFLATE;  // ZIP_CM_STORE, ZIP_CM_DEFLATE, ZIP_CM_BZIP2
  uint32_t Level = 1;
  uint32_t Attributes = 0;  // the external attributes of a Unix sender (mode << 16); 0: libzip's own
  bool Encrypted = false;   // AES-256 with the password "secret"
  time_t MTime = 0;         // 0: libzip's own
};

// Writes the archive AFile (replacing it) of AEntries in their order; a failure is a fatal
// test failure.
inline void CraftZip(const std::string& AFile, const std::vector<TCraftedEntry>& AEntries) {
  int error = 0;
  zip_t* z = zip_open(AFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr) << error;
  for (const TCraftedEntry& e : AEntries) {
    if (!e.Name.empty() && e.Name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, e.Name.c_str(), 0), 0) << e.Name;
      continue;
    }
    // libzip reads the data at close: it gets a copy of its own.
    void* copy = std::malloc(e.Bytes.size() + 1);
    std::memcpy(copy, e.Bytes.data(), e.Bytes.size());
    zip_source_t* source = zip_source_buffer(z, copy, e.Bytes.size(), 1);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(z, e.Name.c_str(), source, 0);
    ASSERT_GE(index, 0) << e.Name << ": " << zip_strerror(z);
    const auto at = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(z, at, e.Method, e.Level), 0) << e.Name;
    if (e.Attributes) {
      ASSERT_EQ(zip_file_set_external_attributes(z, at, 0, ZIP_OPSYS_UNIX, e.Attributes), 0);
    }
    if (e.Encrypted) {
      ASSERT_EQ(zip_file_set_encryption(z, at, ZIP_EM_AES_256, "secret"), 0);
    }
    if (e.MTime) {
      ASSERT_EQ(zip_file_set_mtime(z, at, e.MTime, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// One entry as the archive stores it.
struct TStoredZipEntry {
  std::string Name;
  uint16_t Method = 0;
  std::string Compressed;  // the entry's data as it lies in the archive
  std::string Bytes;       // unpacked
  uint32_t Attributes = 0;
  time_t MTime = 0;
};

// The entries of the archive AFile, in its order; a failure is a test failure.
inline std::vector<TStoredZipEntry> StoredZipEntries(const std::string& AFile) {
  std::vector<TStoredZipEntry> entries;
  int error = 0;
  zip_t* z = zip_open(AFile.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(z, nullptr) << AFile << ": " << error;
  if (!z) return entries;
  const auto read = [&](zip_uint64_t AIndex, zip_flags_t AFlags) {
    std::string bytes;
    zip_file_t* f = zip_fopen_index(z, AIndex, AFlags);
    EXPECT_NE(f, nullptr) << zip_strerror(z);
    if (!f) return bytes;
    char buf[65536];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    return bytes;
  };
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto at = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(z, at, 0, &st);
    TStoredZipEntry e;
    e.Name = st.name;
    e.Method = st.comp_method;
    e.MTime = st.mtime;
    zip_uint8_t system = 0;
    zip_file_get_external_attributes(z, at, 0, &system, &e.Attributes);
    if (st.encryption_method == ZIP_EM_NONE) {
      e.Compressed = read(at, ZIP_FL_COMPRESSED);
      e.Bytes = read(at, 0);
    }
    entries.push_back(std::move(e));
  }
  zip_discard(z);
  return entries;
}

}  // namespace quarn::test_support
