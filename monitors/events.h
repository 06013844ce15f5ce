// The agent's view of the probe records, checked against the wire layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <string>

#include "common/records.h"
#include "common/result.h"
#include "investigate/procinfo.h"
#include "probes/records.h"

namespace dorvane {

using bpfEvent = struct event;
using bpfEventexec = struct eventexec;
using bpfEventexecrec = struct eventexecrec;
using bpfEventkernel = struct eventkernel;
using bpfEventopen = struct eventopen;
using bpfEventnet = struct eventnet;
using bpfEventdb = struct eventdb;
using bpfEventdlopen = struct eventdlopen;
using bpfEventptrace = struct eventptrace;

#define DORVANE_AT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)
static_assert(sizeof(bpfEvent) == 52);
DORVANE_AT(bpfEvent, commcito, 0);
DORVANE_AT(bpfEvent, comm, 25);
DORVANE_AT(bpfEvent, pid, 44);
DORVANE_AT(bpfEvent, ppid, 48);
static_assert(sizeof(bpfEventexec) == 296);
DORVANE_AT(bpfEventexec, pid, 0);
DORVANE_AT(bpfEventexec, ppid, 4);
DORVANE_AT(bpfEventexec, wich, 8);
DORVANE_AT(bpfEventexec, comm, 12);
DORVANE_AT(bpfEventexec, commcito, 268);
static_assert(sizeof(bpfEventexecrec) == 5432);
DORVANE_AT(bpfEventexecrec, pid, 0);
DORVANE_AT(bpfEventexecrec, ppid, 4);
DORVANE_AT(bpfEventexecrec, wich, 8);
DORVANE_AT(bpfEventexecrec, uid, 12);
DORVANE_AT(bpfEventexecrec, flags, 16);
DORVANE_AT(bpfEventexecrec, argslen, 20);
DORVANE_AT(bpfEventexecrec, rootino, 24);
DORVANE_AT(bpfEventexecrec, exeino, 32);
DORVANE_AT(bpfEventexecrec, rootdev, 40);
DORVANE_AT(bpfEventexecrec, exedev, 44);
DORVANE_AT(bpfEventexecrec, envlen, 48);
DORVANE_AT(bpfEventexecrec, exe, 56);
DORVANE_AT(bpfEventexecrec, env, 312);
DORVANE_AT(bpfEventexecrec, args, EXECREC_HEAD_SIZE);
static_assert(sizeof(bpfEventkernel) == 268);
DORVANE_AT(bpfEventkernel, pid, 0);
DORVANE_AT(bpfEventkernel, wich, 4);
DORVANE_AT(bpfEventkernel, ppid, 8);
DORVANE_AT(bpfEventkernel, comm, 12);
static_assert(sizeof(bpfEventopen) == 116);
DORVANE_AT(bpfEventopen, pwd, 0);
DORVANE_AT(bpfEventopen, comm, 25);
DORVANE_AT(bpfEventopen, file, 50);
DORVANE_AT(bpfEventopen, parpwd, 75);
DORVANE_AT(bpfEventopen, ppid, 100);
DORVANE_AT(bpfEventopen, pid, 104);
DORVANE_AT(bpfEventopen, type, 108);
DORVANE_AT(bpfEventopen, action, 112);
static_assert(sizeof(bpfEventnet) == 32);
DORVANE_AT(bpfEventnet, daddr, 0);
DORVANE_AT(bpfEventnet, dport, 4);
DORVANE_AT(bpfEventnet, comm, 6);
DORVANE_AT(bpfEventnet, pid, 24);
DORVANE_AT(bpfEventnet, type, 28);
static_assert(sizeof(bpfEventdb) == 228);
DORVANE_AT(bpfEventdb, daddr, 0);
DORVANE_AT(bpfEventdb, dport, 4);
DORVANE_AT(bpfEventdb, comm, 6);
DORVANE_AT(bpfEventdb, parcomm, 56);
DORVANE_AT(bpfEventdb, pid, 108);
DORVANE_AT(bpfEventdb, ppid, 112);
DORVANE_AT(bpfEventdb, id, 116);
DORVANE_AT(bpfEventdb, socket, 120);
static_assert(sizeof(bpfEventdlopen) == 460);
DORVANE_AT(bpfEventdlopen, pid, 0);
DORVANE_AT(bpfEventdlopen, lib, 4);
DORVANE_AT(bpfEventdlopen, comm, 204);
static_assert(sizeof(bpfEventptrace) == 260);
DORVANE_AT(bpfEventptrace, pid, 0);
DORVANE_AT(bpfEventptrace, comm, 4);
#undef DORVANE_AT

static_assert(std::endian::native == std::endian::little,
              "records are decoded as the little-endian bytes the kernel wrote");

// Decodes one sample into a record. A sample shorter than the record is an
// error; the padding the perf interface adds after the record is ignored.
template <typename Record>
Status Decode(const void* data, size_t size, Record& out) {
  if (size < sizeof(Record)) {
    return {"sample of " + std::to_string(size) + " bytes is shorter than the " + std::to_string(sizeof(Record)) +
            "-byte record"};
  }
  std::memcpy(&out, data, sizeof(Record));
  return {};
}

// A NUL-terminated text of a fixed byte array: the bytes before the first
// NUL, or the whole array when it holds none.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

// A 25-byte name field of an event record as text: the bytes up to the first
// NUL, except that a NUL in the first place is skipped over.
inline std::string B2S(const char (&field)[25]) {
  std::string out;
  out.reserve(sizeof field);
  for (size_t i = 0; i < sizeof field; ++i) {
    if (field[i] == '\0') {
      if (i >= 1) break;
      continue;  // a leading NUL is walked over and then removed
    }
    out.push_back(field[i]);
  }
  return out;
}

// Names the acting process in a message (an incident or a command record)
// as every monitor does: its executable, its parent's, both ids and the user.
template <typename Message>
void NameActor(const ProcessIdentity& p, Message& m) {
  m.command = p.exe;
  m.parcommand = p.parexe;
  m.pid = std::to_string(p.pid);
  m.parpid = std::to_string(p.parpid);
  m.username = p.username;
}

inline MessageIncident IncidentOf(const ProcessIdentity& p, const char* itext) {
  MessageIncident m;
  NameActor(p, m);
  m.itext = itext;
  return m;
}

}  // namespace dorvane
