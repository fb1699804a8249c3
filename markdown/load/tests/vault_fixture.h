// Test helpers: fixture vaults of the repository, scratch vaults written by a test, and a writer
// session on an in-memory store.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"
#include "storage/graph_store.h"

namespace velkor::markdown::load::testing {

namespace fs = std::filesystem;

inline std::string fixture_vault(const std::string& name) {
  const char* src = std::getenv("VELKOR_SOURCE_DIR");
  return (fs::path(src ? src : ".") / "markdown" / "tests" / "vaults" / name).string();
}

// A fresh directory below the system's temporary directory, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "vault-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void write_all(const std::map<std::string, std::string>& files) const {
    for (const auto& [rel, text] : files) write(rel, text);
  }

 private:
  std::string path_;
};

// A session on `store`, by default a new in-memory one.
inline storage::GraphStore open_session(platform::objstore::ObjectStorePtr store = nullptr) {
  if (!store) store = std::make_shared<platform::objstore::InMemoryObjectStore>();
  auto s = storage::GraphStore::open({.store = std::move(store), .namespace_name = "vault"});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

}  // namespace velkor::markdown::load::testing
