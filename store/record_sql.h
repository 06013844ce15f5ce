// The local database's statements for each kind of record, made from the
// record's field list while compiling: the writer's insert, the uplink's
// select and delete. The columns of store/schema.sql are the same list (a
// test holds the file to it).
#pragma once

#include <string>

#include "common/records.h"

namespace dorvane {

// "insert into <table>(time, <stored fields>) values(?, ...)": parameter 1
// is the time, then the stored fields in the list's order.
template <typename M>
constexpr std::string InsertSql() {
  std::string cols = "time", params = "?";
  for (const auto& f : RecordSpec<M>::fields) {
    if (f.field == nullptr) continue;
    cols += ", ";
    cols += f.column;
    params += ", ?";
  }
  return "insert into " + std::string(RecordSpec<M>::table) + "(" + cols + ") values(" + params + ")";
}

// "select id, time, COALESCE(<field>, '') as <field>, ... from <table>": a
// NULL in a field reads as empty; id and time are read as they are.
template <typename M>
constexpr std::string SelectRowsSql() {
  std::string s = "select id, time";
  for (const auto& f : RecordSpec<M>::fields) {
    if (f.field == nullptr) continue;
    s += ", COALESCE(";
    s += f.column;
    s += ", '') as ";
    s += f.column;
  }
  return s + " from " + std::string(RecordSpec<M>::table);
}

// The select above for one bounded batch: "<select> where id > ? order by
// id limit ?", parameter 1 the last id already read, 2 the most rows.
template <typename M>
constexpr std::string SelectBatchSql() {
  return SelectRowsSql<M>() + " where id > ? order by id limit ?";
}

// "DELETE FROM <table> WHERE id = %d", %d standing for the id.
template <typename M>
constexpr std::string DeleteSql() {
  return "DELETE FROM " + std::string(RecordSpec<M>::table) + " WHERE id = %d";
}

template <typename M>
inline constexpr auto kInsertText = Freeze<[] { return InsertSql<M>(); }>();
template <typename M>
inline constexpr auto kSelectRowsText = Freeze<[] { return SelectRowsSql<M>(); }>();
template <typename M>
inline constexpr auto kSelectBatchText = Freeze<[] { return SelectBatchSql<M>(); }>();
template <typename M>
inline constexpr auto kDeleteText = Freeze<[] { return DeleteSql<M>(); }>();

inline constexpr const char* kInsertIncident = kInsertText<MessageIncident>.c_str();
inline constexpr const char* kInsertCommand = kInsertText<MessageCMD>.c_str();
inline constexpr const char* kInsertConnection = kInsertText<MessageNet>.c_str();
inline constexpr const char* kSelectIncidentRows = kSelectRowsText<MessageIncident>.c_str();
inline constexpr const char* kSelectCommandRows = kSelectRowsText<MessageCMD>.c_str();
inline constexpr const char* kSelectConnectionRows = kSelectRowsText<MessageNet>.c_str();
inline constexpr const char* kDeleteIncident = kDeleteText<MessageIncident>.c_str();
inline constexpr const char* kDeleteCommand = kDeleteText<MessageCMD>.c_str();
inline constexpr const char* kDeleteConnection = kDeleteText<MessageNet>.c_str();

}  // namespace dorvane
