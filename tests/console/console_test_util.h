// Helpers shared by the console's tests: a scratch directory per test and
// reading back what the console stored.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/store.h"

namespace wardix_test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wardix-console-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Stored rows of one kind, each as column name -> value, plus "id" and
// "received" in decimal.
inline std::vector<std::map<std::string, std::string>> Rows(wardix::StoreConn* db, wardix::RecordKind kind) {
  std::vector<std::map<std::string, std::string>> rows;
  const auto& fields = wardix::SchemaOf(kind).fields;
  wardix::Status s = wardix::ForEachRecord(db, kind, [&](const wardix::StoredRecord& r) {
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < fields.size(); ++i) row[std::string(fields[i])] = r.values.at(i);
    row["id"] = std::to_string(r.id);
    row["received"] = std::to_string(r.received);
    rows.push_back(std::move(row));
  });
  EXPECT_TRUE(s.ok()) << s.error;
  return rows;
}

inline std::size_t TotalRecords(wardix::StoreConn* db) {
  std::size_t n = 0;
  for (wardix::RecordKind k : wardix::AllRecordKinds()) n += Rows(db, k).size();
  return n;
}

}  // namespace wardix_test
