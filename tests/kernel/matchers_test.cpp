// The nine list matchers and the bounded comparison, run by the kernel on
// names and lists chosen per case.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/config.h"
#include "matchers.skel.h"
#include "probes/records.h"

namespace {

struct MatchArgs {
  int32_t which;
  int32_t result;
  char name[32];
};

struct Matcher {
  int which;
  const char* fn;
  const char* map;
  size_t width;
  int slots;     // slots of the map
  int examined;  // slots the matcher compares
  int index;     // its slot in listlen
};
const Matcher kMatchers[] = {
    {0, "test_protproc", "protproc", PROTPROC_WIDTH, 24, 24, LIST_PROTPROC},
    {1, "test_bpfprog", "bpfprog", BPFPROG_WIDTH, 24, 24, LIST_BPFPROG},
    {2, "test_procfile", "procfile", PROCFILE_WIDTH, 24, 24, LIST_PROCFILE},
    {3, "test_webshell", "parentsuspect", PARENTSUSPECT_WIDTH, 15, 14, LIST_PARENTSUSPECT},
    {4, "test_banned", "bannedcom", BANNEDCOM_WIDTH, 24, 24, LIST_BANNEDCOM},
    {5, "test_folder", "hotdirs", HOTDIRS_WIDTH, 24, 24, LIST_HOTDIRS},
    {6, "test_excluded", "dirsexcluded", DIRSEXCLUDED_WIDTH, 24, 24, LIST_DIRSEXCLUDED},
    {7, "test_excludedfile", "filesexcluded", FILESEXCLUDED_WIDTH, 24, 24, LIST_FILESEXCLUDED},
    {8, "test_db", "dbyes", DBYES_WIDTH, 15, 14, LIST_DBYES},
};

class Matchers : public testing::Test {
 protected:
  void SetUp() override {
    skel_ = matchers__open_and_load();
    ASSERT_NE(skel_, nullptr) << "loading the matcher object failed";
  }
  void TearDown() override { matchers__destroy(skel_); }

  // Fills every slot, the list's entries first and NUL slots after them, and
  // records how many entries were written, as the agent's loader does.
  void SetList(const Matcher& m, const std::vector<std::string>& entries) {
    bpf_map* map = bpf_object__find_map_by_name(skel_->obj, m.map);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(static_cast<int>(bpf_map__max_entries(map)), m.slots);
    ASSERT_EQ(bpf_map__value_size(map), m.width);
    for (int i = 0; i < m.slots; ++i) {
      std::string v = i < static_cast<int>(entries.size()) ? entries[static_cast<size_t>(i)] : "";
      SetSlot(m, i, v);
    }
    SetLength(m, static_cast<uint32_t>(entries.size()));
  }
  void SetSlot(const Matcher& m, int slot, std::string v) {
    bpf_map* map = bpf_object__find_map_by_name(skel_->obj, m.map);
    ASSERT_NE(map, nullptr);
    ASSERT_LE(v.size(), m.width);
    v.resize(m.width, '\0');
    ASSERT_EQ(bpf_map__update_elem(map, &slot, sizeof slot, v.data(), m.width, BPF_ANY), 0);
  }
  void SetLength(const Matcher& m, uint32_t used) {
    bpf_map* lengths = bpf_object__find_map_by_name(skel_->obj, "listlen");
    ASSERT_NE(lengths, nullptr);
    int32_t key = m.index;
    ASSERT_EQ(bpf_map__update_elem(lengths, &key, sizeof key, &used, sizeof used, BPF_ANY), 0);
  }

  bool Match(int which, const std::string& observed) {
    MatchArgs a{};
    a.which = which;
    std::memcpy(a.name, observed.data(), std::min(observed.size(), sizeof a.name));
    LIBBPF_OPTS(bpf_test_run_opts, opts, .ctx_in = &a, .ctx_size_in = sizeof a);
    int err = bpf_prog_test_run_opts(bpf_program__fd(skel_->progs.run_matcher), &opts);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(opts.retval, 0u);
    return a.result != 0;
  }

  matchers* skel_ = nullptr;
};

std::vector<std::string> Names(int n, const std::string& prefix = "name") {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

TEST_F(Matchers, EachMatcherReadsItsOwnMapAndItsSlots) {
  for (const auto& m : kMatchers) {
    SCOPED_TRACE(m.fn);
    // Full list: every examined slot holds a name, so "" finds no empty slot.
    std::vector<std::string> full = Names(m.slots);
    SetList(m, full);
    EXPECT_TRUE(Match(m.which, "name0"));
    EXPECT_TRUE(Match(m.which, "name" + std::to_string(m.examined - 1)));
    EXPECT_EQ(Match(m.which, "name" + std::to_string(m.slots - 1)), m.examined == m.slots)
        << "last slot";
    EXPECT_FALSE(Match(m.which, "")) << "empty name against a full list";
    EXPECT_FALSE(Match(m.which, "other"));
    // An empty entry among the written ones is an empty slot as well.
    full[3] = "";
    SetList(m, full);
    EXPECT_TRUE(Match(m.which, "")) << "empty entry inside a full list";
    EXPECT_TRUE(Match(m.which, "name4"));
    // A short list leaves empty slots, which an empty observed name matches.
    SetList(m, Names(5));
    EXPECT_TRUE(Match(m.which, ""));
    EXPECT_TRUE(Match(m.which, "name4"));
    EXPECT_FALSE(Match(m.which, "name5"));
    // Only the written entries count: a slot left over from a longer list
    // is compared no more.
    SetSlot(m, 9, "stale");
    EXPECT_FALSE(Match(m.which, "stale"));
  }
}

TEST_F(Matchers, BoundedComparisonCases) {
  const Matcher& protproc = kMatchers[0];
  struct Case {
    const char* entry;
    const char* observed;
    bool match;
  } cases[] = {
      {"sshd", "sshd", true},
      {"sshd", "ssh", false},
      {"sleep", "sleepwalker", false},
      {"sleepwalker", "sleep", false},
      {"abcdefghijklmno", "abcdefghijklmno", true},   // exact width, no NUL
      {"abcdefghijklmno", "abcdefghijklmnZZZ", true}, // first 14 decide
      {"abcdefghijklmXo", "abcdefghijklmno", false},
      {"SSHD", "sshd", false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " vs " + c.observed);
    // Fill all 24 slots so no empty slot blurs a non-match.
    std::vector<std::string> list(24, std::string("unused-entry"));
    list[7] = c.entry;
    SetList(protproc, list);
    EXPECT_EQ(Match(protproc.which, c.observed), c.match);
  }
}

TEST_F(Matchers, SystemdIsComparedExactly) {
  EXPECT_TRUE(Match(9, "systemd"));
  EXPECT_FALSE(Match(9, "systemd-logind"));
  EXPECT_FALSE(Match(9, "systemdx"));
  EXPECT_FALSE(Match(9, "system"));
}

}  // namespace
