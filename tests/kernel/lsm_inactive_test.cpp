// A kernel booted without "bpf" in lsm= has BPF LSM built in but inactive:
// LSM programs load and attach there and never refuse anything. The agent
// must say so and stop instead of reporting protection that does not exist.
#include <fstream>

#include "probe_support.h"

namespace dorvane::test {
namespace {

TEST(BpfLsmInactive, TheGuestReallyBootedWithoutIt) {
  LsmList l = ActiveLsms();
  ASSERT_EQ(l.error, "");
  EXPECT_EQ(l.value.find("bpf"), std::string::npos) << l.value;
}

TEST(BpfLsmInactiveDeathTest, TheFirstLsmAttachEndsTheAgentWithTheReason) {
  LoadedCopy copy;
  EXPECT_EXIT(LoadAndAttach(copy, {{Prog::task_kill, AttachKind::Lsm, ""}}), testing::ExitedWithCode(1),
              "BPF LSM is not active \\(active LSMs: [a-z,]+\\): add bpf to the lsm= kernel boot parameter");
}

TEST(BpfLsmInactiveDeathTest, TheAgentStopsBeforeClaimingProtection) {
  std::filesystem::create_directories("/opt/dorvane");
  std::ofstream("/opt/dorvane/securitydb") << "apiurl=http://127.0.0.1:9\nname=t\nkey=k\n";
  // The uplink reads the database from the start; without it the agent
  // would stop on the missing table before any monitor got to the LSM.
  std::filesystem::copy_file(DORVANE_DB_FILE, "/opt/dorvane/dorvane.db",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EXIT(execl(DORVANE_BIN, DORVANE_BIN, nullptr), testing::ExitedWithCode(1),
              "BPF LSM is not active");
  // Nothing the agent attached outlives it.
  __u32 id = 0;
  int links = 0;
  while (bpf_link_get_next_id(id, &id) == 0) ++links;
  EXPECT_EQ(links, 0);
}

}  // namespace
}  // namespace dorvane::test
