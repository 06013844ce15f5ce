// Taking from the three queues: an even choice among the non-empty ones.
#include "store/queues.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "store/mensajero.h"
#include "tests/store/store_test_util.h"

namespace dorvane {
namespace {

std::string Describe(const Message& m) {
  if (auto* i = std::get_if<MessageIncident>(&m)) return "I" + i->pid;
  if (auto* c = std::get_if<MessageCMD>(&m)) return "C" + c->pid;
  return "N" + std::get<MessageNet>(m).remoteport;
}

TEST(TakeAny, PicksOnlyAmongNonEmptyQueuesInQueueOrder) {
  MessageQueues q(10);
  std::vector<size_t> asked;
  size_t answer = 0;
  auto pick = [&](size_t n) {
    asked.push_back(n);
    return answer;
  };

  Send(q, MessageCMD{"c", "p", "1", "0", "u"});
  EXPECT_EQ(Describe(TakeAny(q, pick)), "C1");
  EXPECT_TRUE(asked.empty()) << "nothing to choose between one queue";

  // Non-empty: incidents and commands. Index 1 is the command queue.
  Send(q, storetest::IncidentPid("2"));
  Send(q, storetest::CommandPid("3"));
  answer = 1;
  EXPECT_EQ(Describe(TakeAny(q, pick)), "C3");
  EXPECT_EQ(asked, std::vector<size_t>{2});

  // Non-empty: all three, in the order incident, command, connection.
  Send(q, storetest::ConnectionPort("4"));
  Send(q, storetest::CommandPid("5"));
  answer = 1;
  EXPECT_EQ(Describe(TakeAny(q, pick)), "C5");
  answer = 0;
  EXPECT_EQ(Describe(TakeAny(q, pick)), "I2");
  EXPECT_EQ(Describe(TakeAny(q, pick)), "N4");
  EXPECT_EQ(asked, (std::vector<size_t>{2, 3, 2}));
}

TEST(TakeAny, RandomPickGivesEachNonEmptyQueueAnEqualShare) {
  MessageQueues q;
  int taken[3] = {};
  constexpr int kRounds = 3000;
  for (int r = 0; r < kRounds; ++r) {
    if (q.incidents.empty()) Send(q, MessageIncident{});
    if (q.connections.empty()) Send(q, MessageNet{});
    if (q.commands.empty()) Send(q, MessageCMD{});
    ++taken[TakeAny(q, RandomPick).index()];
  }
  // Expected 1000 each, standard deviation about 26.
  for (int kind = 0; kind < 3; ++kind) {
    EXPECT_GT(taken[kind], 850) << kind;
    EXPECT_LT(taken[kind], 1150) << kind;
  }
}

}  // namespace
}  // namespace dorvane
