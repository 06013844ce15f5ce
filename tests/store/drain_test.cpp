// What a stopping agent does with the messages still queued: stores them
// within a bound, waits for the database no longer than that bound, and
// counts what it could not store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "store/mensajero.h"
#include "store/semaphore.h"
#include "store/uplink.h"
#include "tests/store/raw_console.h"
#include "tests/store/store_test_util.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using storetest::CommandPid;
using storetest::ConnectionPort;
using storetest::Conn;
using storetest::IncidentPid;
using storetest::TempDb;

using Counts = std::array<uint64_t, 3>;  // incident, command, connection

// Fills the queues in the order of Counts and numbers the messages of each kind from 0.
void Queue(MessageQueues& q, const Counts& n) {
  for (uint64_t i = 0; i < n[0]; ++i) Send(q, IncidentPid(std::to_string(i)));
  for (uint64_t i = 0; i < n[1]; ++i) Send(q, CommandPid(std::to_string(i)));
  for (uint64_t i = 0; i < n[2]; ++i) Send(q, ConnectionPort(std::to_string(i)));
}

// Reads through a connection of its own, so it sees only what has been committed.
Counts Rows(const std::string& path) {
  Conn c(path);
  return {std::stoull(c.One("select count(*) from incidents")), std::stoull(c.One("select count(*) from commands")),
          std::stoull(c.One("select count(*) from connections"))};
}

TEST(DrainAtStop, WhatIsQueuedIsStoredOrCounted) {
  const Counts queued{3000, 2500, 4000};
  const Counts none{};
  struct Case {
    const char* what;
    std::chrono::milliseconds bound;
    // Holds the database in some way while the drain runs; returns what ends it.
    std::function<std::function<void()>(StoreSemaphore&, const std::string& path)> hold;
    // The outcome is all or nothing in these cases: either every queued message is stored or none
    // is.
    bool allStored;
  } cases[] = {
      {"free database", 10s, [](StoreSemaphore&, const std::string&) { return std::function<void()>([] {}); },
       true},
      {"semaphore held briefly by the other user", 10s,
       [](StoreSemaphore& sem, const std::string&) {
         // Taken on the test's thread before the drain starts, so the drain is sure to find the
         // semaphore held. The helper thread only gives it back.
         Acquire(sem);
         // The thread sits behind a shared_ptr because std::function needs a copyable callable and
         // std::thread can only be moved.
         auto t = std::make_shared<std::thread>([&sem] {
           std::this_thread::sleep_for(700ms);
           Release(sem);
         });
         return std::function<void()>([t] { t->join(); });
       },
       true},
      {"semaphore held past the bound", 1500ms,
       [](StoreSemaphore& sem, const std::string&) {
         Acquire(sem);
         auto t = std::make_shared<std::thread>([&sem] {
           // The 3 s outlast the 1.5 s bound and also the extra second the test allows. A drain
           // that waited for the release would therefore fail the time check.
           std::this_thread::sleep_for(3s);
           Release(sem);
         });
         return std::function<void()>([t] { t->join(); });
       },
       false},
      {"database locked by another program", 1500ms,
       [](StoreSemaphore&, const std::string& path) {
         auto c = std::make_shared<Conn>(path);
         // An exclusive SQLite transaction keeps other connections from writing. The semaphore is
         // free here, so it is the wait on the database itself that must respect the bound. The
         // returned function keeps the connection, and with it the lock, alive until the rollback.
         c->Exec("BEGIN EXCLUSIVE");
         return std::function<void()>([c] { c->Exec("ROLLBACK"); });
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDb db;
    MessageQueues q;
    StoreSemaphore sem;
    Queue(q, queued);
    const std::function<void()> release = k.hold(sem, db.path);
    const auto start = Clock::now();
    // The drain takes a point in time, not a duration, so all its waiting shares one limit.
    const DrainReport r = DrainQueues(q, sem, {db.path, kBusyTimeoutMs}, start + k.bound);
    // Measured before the release, because joining the helper thread could add the rest of its 3
    // s.
    const auto took = Clock::now() - start;
    // Has to come before the rows are counted, since the exclusive lock would block that read as
    // well.
    release();
    EXPECT_LT(took, k.bound + 1s);
    const Counts rows = Rows(db.path);
    EXPECT_EQ(r.stored, rows) << "stored means committed";
    // Every message is either stored or counted as lost.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.stored[i] + r.lost[i], queued[i]) << i;
    if (k.allStored) {
      EXPECT_EQ(rows, queued);
      EXPECT_EQ(r.lost, none);
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_EQ(rows, none);
      EXPECT_EQ(r.lost, queued);
      EXPECT_NE(r.error, "");
    }
    // The drain's request never blocks later users, given up or not.
    EXPECT_EQ(Pending(sem), 0u);
    // This would hang if the drain had kept the semaphore after returning.
    Acquire(sem);
    Release(sem);
  }
}

TEST(DrainAtStop, LostFiguresReadLikeTheCountersLine) {
  DrainReport r;
  // The order is incidents, commands, connections, as in Counts.
  r.lost = {1, 22, 333};
  EXPECT_EQ(LostAtStop(r), "; lost at stop incidents=1 commands=22 connections=333");
}

TEST(DrainAtStop, AnUplinkWaitingOnASilentConsoleLetsGoWhenTold) {
  TempDb db;
  // Gives the uplink one row to post, so that it has a request under way when the stop comes.
  StoreMessage({db.path, 2000}, MessageCMD{"curl", "bash", "1", "2", "root"}, 1700000000);
  rawconsole::RawConsole silent([](const rawconsole::Request&, int) { return rawconsole::Answer{"", false, true}; });
  std::atomic<bool> stop{false};
  // Both limits are 60 s, so a return within the 3 s checked below can only come from the stop
  // flag.
  UplinkSettings settings{{db.path, 2000}, 60s, 60s};
  settings.stop = &stop;
  StoreSemaphore sem;
  MessageQueues q;
  Queue(q, {10, 10, 10});
  testing::internal::CaptureStdout();
  UplinkCursor cursor;
  std::thread uplink([&] { UplinkTurn(sem, settings, cursor, silent.Url(), "web-01", "k", [](CycleEnd) {}); });
  while (silent.Requests().empty()) std::this_thread::sleep_for(10ms);
  // By now the console has the request, so the stop lands in the middle of a post and not before
  // it.
  const auto start = Clock::now();
  // Set before the drain, which shares the semaphore with the uplink. The drain's own bound is 10
  // s, so the 3 s check also shows that the uplink did not hold it up.
  stop = true;
  const DrainReport r = DrainQueues(q, sem, {db.path, kBusyTimeoutMs}, start + 10s);
  const auto took = Clock::now() - start;
  // The thread must end before the captured output is read, or a late line could be missed.
  uplink.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 3s);
  EXPECT_EQ(r.stored, (Counts{10, 10, 10}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(out, "") << "a post broken off at a stop is no connection failure";
  // The 11 commands are the 10 drained ones plus the row stored at the start, which is deleted
  // only once the console has accepted it.
  EXPECT_EQ(Rows(db.path), (Counts{10, 11, 10})) << "the unanswered row stays";
}

}  // namespace
}  // namespace dorvane
