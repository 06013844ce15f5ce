// The three kinds of record the agent files and forwards, one list of fields
// each: the message field, the agent's column, the member it is sent to the
// console as and its place in the body, and how it is cleaned for sending.
// The store's insert statements, the uplink's select lists and bodies, and
// the console's tables are all made from these lists, so a new field is its
// message member and one row here, plus its tests; the compiler checks that
// every message field has a row and that the body's places are each taken
// once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace dorvane {

// The message records, fields in the order the agent's Parts give them.
struct MessageIncident {
  std::string command;
  std::string parcommand;
  std::string pid;
  std::string parpid;
  std::string username;
  std::string integrity;
  std::string itext;
  std::string audit;
  std::string preload;
  std::string modulepath;
  std::string modulestring;
  std::string dirfile;
  std::string filetouched;
  std::string libloaded;
  std::string binstring;
};

struct MessageCMD {
  std::string command;
  std::string parcommand;
  std::string pid;
  std::string parpid;
  std::string username;
};

struct MessageNet {
  std::string remoteaddr;
  std::string protocol;
  std::string command;
  std::string remoteport;
};

// The alternatives in the order of RecordKind (incident, command, connection).
using Message = std::variant<MessageIncident, MessageCMD, MessageNet>;

// DropNul fields lose their NUL bytes before they are sent: the kernel pads
// process names with NULs, and the console would see them as \u0000.
enum class Clean { Keep, DropNul };

// One field of a record, in the order of the agent's table columns (after
// `time`). `at` is its place among the members of the body sent to the
// console: 0 is "agent", 1 "time", the last "uuid".
template <typename M>
struct RecordField {
  std::string_view column;  // the agent's column; empty: sent empty, never stored
  std::string M::*field;    // null exactly when column is empty
  std::string_view member;  // the body's member, and the console's column
  std::size_t at;
  Clean clean;
};

template <typename M>
struct RecordSpec;

template <>
struct RecordSpec<MessageIncident> {
  using M = MessageIncident;
  static constexpr std::string_view table = "incidents";
  static constexpr std::string_view path = "/sondas/insertinci";  // where the console takes it
  static constexpr RecordField<M> fields[] = {
      {"command", &M::command, "command", 2, Clean::DropNul},
      {"parcommand", &M::parcommand, "parcommand", 3, Clean::DropNul},
      {"pid", &M::pid, "pid", 6, Clean::Keep},
      {"parpid", &M::parpid, "parpid", 7, Clean::Keep},
      {"username", &M::username, "username", 8, Clean::Keep},
      {"integrity", &M::integrity, "integrity", 13, Clean::Keep},
      {"itext", &M::itext, "name", 18, Clean::Keep},
      {"audit", &M::audit, "audit", 5, Clean::DropNul},
      {"preload", &M::preload, "preload", 4, Clean::Keep},
      {"modulepath", &M::modulepath, "modulepath", 14, Clean::Keep},
      {"modulestring", &M::modulestring, "modulestring", 10, Clean::Keep},
      {"filetouched", &M::filetouched, "filetouched", 15, Clean::DropNul},
      {"dirfile", &M::dirfile, "dirfile", 16, Clean::DropNul},
      {"libloaded", &M::libloaded, "libloaded", 17, Clean::DropNul},
      {"binstring", &M::binstring, "binstring", 12, Clean::Keep},
      {{}, nullptr, "preloadstring", 9, Clean::Keep},
      {{}, nullptr, "auditstring", 11, Clean::Keep},
  };
};

template <>
struct RecordSpec<MessageCMD> {
  using M = MessageCMD;
  static constexpr std::string_view table = "commands";
  static constexpr std::string_view path = "/sondas/insertcommands";
  static constexpr RecordField<M> fields[] = {
      {"command", &M::command, "command", 2, Clean::DropNul},
      {"parcommand", &M::parcommand, "parcommand", 3, Clean::DropNul},
      {"pid", &M::pid, "pid", 4, Clean::Keep},
      {"parpid", &M::parpid, "parpid", 5, Clean::Keep},
      {"username", &M::username, "username", 6, Clean::Keep},
  };
};

template <>
struct RecordSpec<MessageNet> {
  using M = MessageNet;
  static constexpr std::string_view table = "connections";
  static constexpr std::string_view path = "/sondas/tcpudp";
  static constexpr RecordField<M> fields[] = {
      {"remoteaddr", &M::remoteaddr, "remoteaddr", 2, Clean::Keep},
      {"protocol", &M::protocol, "protocol", 3, Clean::Keep},
      {"command", &M::command, "command", 5, Clean::DropNul},
      {"remoteport", &M::remoteport, "remoteport", 4, Clean::Keep},
  };
};

// Every member of a kind's body, in the order sent: "agent", "time", the
// fields by their place, "uuid". The console stores each in the column of
// the same name.
template <typename M>
constexpr std::size_t kMemberCount = std::size(RecordSpec<M>::fields) + 3;

// The field at place `at` of the body, or null for "agent", "time", "uuid".
template <typename M>
constexpr const RecordField<M>* FieldAt(std::size_t at) {
  for (const auto& f : RecordSpec<M>::fields)
    if (f.at == at) return &f;
  return nullptr;
}

template <typename M>
constexpr std::string_view MemberAt(std::size_t at) {
  if (at == 0) return "agent";
  if (at == 1) return "time";
  if (at == kMemberCount<M> - 1) return "uuid";
  const RecordField<M>* f = FieldAt<M>(at);
  return f != nullptr ? f->member : std::string_view();
}

// Every place between "time" and "uuid" is taken exactly once, and every
// stored field names its message member.
template <typename M>
constexpr bool WellFormed() {
  for (std::size_t at = 2; at + 1 < kMemberCount<M>; ++at) {
    std::size_t n = 0;
    for (const auto& f : RecordSpec<M>::fields) n += f.at == at ? 1 : 0;
    if (n != 1) return false;
  }
  for (const auto& f : RecordSpec<M>::fields)
    if (f.column.empty() != (f.field == nullptr)) return false;
  return true;
}
static_assert(WellFormed<MessageIncident>() && WellFormed<MessageCMD>() && WellFormed<MessageNet>());

// A message record has exactly the stored fields of its list: a member
// without a row (or a row without a member) changes the record's size.
template <typename M>
constexpr std::size_t StoredFieldCount() {
  std::size_t n = 0;
  for (const auto& f : RecordSpec<M>::fields) n += f.field != nullptr ? 1 : 0;
  return n;
}
static_assert(sizeof(MessageIncident) == StoredFieldCount<MessageIncident>() * sizeof(std::string));
static_assert(sizeof(MessageCMD) == StoredFieldCount<MessageCMD>() * sizeof(std::string));
static_assert(sizeof(MessageNet) == StoredFieldCount<MessageNet>() * sizeof(std::string));

// A text made while compiling, kept as a NUL-terminated array: Freeze runs
// `Make` (a constexpr function returning std::string) twice, once for the
// size and once for the bytes.
template <std::size_t N>
struct FrozenText {
  char bytes[N + 1]{};
  constexpr std::string_view view() const { return {bytes, N}; }
  constexpr const char* c_str() const { return bytes; }
};

template <auto Make>
consteval auto Freeze() {
  constexpr std::size_t n = Make().size();
  FrozenText<n> t;
  const std::string s = Make();
  for (std::size_t i = 0; i < n; ++i) t.bytes[i] = s[i];
  return t;
}

}  // namespace dorvane
