/*
 * Checks the parts of the host description: the container id taken from cgroup text, container
 * detection, the text form and filtering of IP addresses, and the finished SystemInfo with its
 * JSON keys. The parsing and address tests use literal input, while ContainerFiles builds a small
 * file tree in a temporary directory and passes its root to detectContainerUnder. The last test
 * reads the real host, so it asks the system for the host name, user and process id to compare
 * with.
 */
#include "tunnel/sysinfo.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/unicode_text.h"

namespace zv::tunnel {
namespace {

// 64 hex digits; the tests expect the first 12, 4a3b2c1d0e9f, as the short id.
const std::string hex64 = "4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b";

TEST(ExtractContainerID, CgroupLines) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The piece after the last slash counts, or the whole line if there is no slash. It is trimmed,
  // loses a known prefix and ".scope", and yields its first 12 characters if it has that many:
  // "docker-abcdef.scope" leaves only 6 and gives nothing. Only a piece without a prefix must be
  // hex, which is why the z's pass and "abcdef0123456789g" does not.
  const Case cases[] = {
      {"docker directory", "12:pids:/docker/" + hex64 + "\n", "4a3b2c1d0e9f"},
      {"docker scope", "0::/system.slice/docker-" + hex64 + ".scope", "4a3b2c1d0e9f"},
      {"containerd scope", "0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + hex64 + ".scope",
       "4a3b2c1d0e9f"},
      {"eleven hex digits", "1:cpu:/abcdef01234", ""},
      {"exactly twelve", "1:cpu:/abcdef012345", "abcdef012345"},
      {"upper-case hex", "1:cpu:/ABCDEF0123456789", "ABCDEF012345"},
      {"cgroup root", "0::/", ""},
      {"no slash at all", hex64, "4a3b2c1d0e9f"},
      {"white space around the piece", "1:cpu:/docker/ " + hex64 + " \r\n", "4a3b2c1d0e9f"},
      {"not hex, no prefix", "1:cpu:/abcdef0123456789g", ""},
      {"prefix part is not hex-checked", "0::/docker-zzzzzzzzzzzzzzzz.scope", "zzzzzzzzzzzz"},
      {"prefix with too short a rest", "0::/docker-abcdef.scope", ""},
      {"twelve after removing the suffix", "0::/cri-containerd-abcdef012345.scope", "abcdef012345"},
      {"first line that yields wins",
       "0::/\n1:cpu:/user.slice\n2:pids:/docker/" + hex64 + "\n3:mem:/docker/ffffffffffffffff\n", "4a3b2c1d0e9f"},
      {"no matching line", "0::/init.scope\n1:name=systemd:/\n", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractContainerIDFromCgroup(c.text), c.want) << c.name;
}

TEST(IsHex, Digits) {
  // Empty text has no character that breaks the rule, so isHex alone does not prove that there is
  // an id.
  EXPECT_TRUE(isHex(""));
  EXPECT_TRUE(isHex("0123456789abcdefABCDEF"));
  EXPECT_FALSE(isHex("abcg"));
  EXPECT_FALSE(isHex("12 3"));
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n abc \v\f"), "abc");
  // These are multi-byte characters in UTF-8, so trimming has to go by whole code points, not
  // bytes. The space between a and b stays.
  EXPECT_EQ(trimSpace("\u00A0\u3000a b\u2028\u0085"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  // A lone 0xff byte is not valid UTF-8; it must be kept, and the space after it still removed.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

class ContainerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the trees of parallel runs and of different tests apart.
    root_ = std::filesystem::temp_directory_path() /
            ("zv-container-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "proc" / "self");
    std::filesystem::create_directories(root_ / "proc" / "1");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // detect() reads it. A second write to the same path replaces the first.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  std::pair<bool, std::string> detect() { return detectContainerUnder(root_.string()); }

  std::filesystem::path root_;
};

TEST_F(ContainerFiles, NoSignsMeansNoContainer) {
  write("proc/1/cgroup", "0::/init.scope\n");
  // The process's own cgroup names docker, but without .dockerenv or a mark in the cgroup of
  // process 1 it is not taken as a sign.
  write("proc/self/cgroup", "0::/docker/" + hex64 + "\n");
  EXPECT_EQ(detect(), std::make_pair(false, std::string()));
}

TEST_F(ContainerFiles, DockerenvTakesTheIdFromOwnCgroup) {
  write(".dockerenv", "");
  write("proc/self/cgroup", "0::/docker/" + hex64 + "\n");
  // Holds a usable id that differs from the one expected, so reading the wrong file would show.
  // Even when the own cgroup is gone, this id is not used instead.
  write("proc/1/cgroup", "0::/docker/ffffffffffffffffff\n");
  EXPECT_EQ(detect(), std::make_pair(true, std::string("4a3b2c1d0e9f")));
  std::filesystem::remove(root_ / "proc" / "self" / "cgroup");
  EXPECT_EQ(detect(), std::make_pair(true, std::string()));
}

TEST_F(ContainerFiles, InitCgroupMarks) {
  struct Case {
    std::string text;
    bool in;
    std::string id;
  };
  // A mark without a usable id still means a container, with an empty id: "docker" has only 6
  // characters. The marks are case-sensitive, so "/Docker/LXC" gives false.
  const Case cases[] = {
      {"0::/kubepods/burstable/pod1/cri-containerd-" + hex64 + ".scope\n", true, "4a3b2c1d0e9f"},
      {"0::/system.slice/containerd.service\n", true, ""},
      {"0::/lxc/web1\n", true, ""},
      {"0::/docker\n", true, ""},
      {"0::/Docker/LXC\n", false, ""},
  };
  for (const auto& c : cases) {
    write("proc/1/cgroup", c.text);
    EXPECT_EQ(detect(), std::make_pair(c.in, c.id)) << c.text;
  }
}

// Tries IPv4 first and cuts the buffer to 4 bytes on success; otherwise all 16 hold an IPv6
// address. The functions under test get nothing but these bytes, so the length tells the family.
std::vector<std::uint8_t> ip(const char* text) {
  std::vector<std::uint8_t> out(16);
  if (::inet_pton(AF_INET, text, out.data()) == 1) {
    out.resize(4);
    return out;
  }
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

TEST(IPAddresses, TextForm) {
  struct Case {
    const char* in;
    std::string want;
  };
  // The longest run of zero groups becomes "::", and the first one wins a tie:
  // 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1. A single zero group is written out.
  const Case cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8::abcd:ef01", "2001:db8::abcd:ef01"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fd00:0:0:0:0:0:a:b", "fd00::a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipAddressText(ip(c.in)), c.want) << c.in;
  // Five bytes fit neither family, and the result is empty text.
  EXPECT_EQ(ipAddressText(std::vector<std::uint8_t>(5)), "");
}

TEST(IPAddresses, LoopbackAndLinkLocalAreLeftOut) {
  struct Case {
    const char* in;
    bool skip;
  };
  // The link-local range fe80::/10 ends at febf, so febf::1 is left out and fec0::1 is kept. An
  // IPv4 loopback address mapped into IPv6 is left out too.
  const Case cases[] = {
      {"127.0.0.1", true},   {"127.200.3.4", true}, {"169.254.10.1", true}, {"169.253.1.1", false},
      {"10.0.0.1", false},   {"::1", true},         {"fe80::1", true},      {"febf::1", true},
      {"fec0::1", false},    {"::", false},         {"::ffff:127.0.0.1", true}, {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackOrLinkLocal(ip(c.in)), c.skip) << c.in;
}

TEST(CollectSystemInfo, DescribesThisHost) {
  wire::SystemInfo s = CollectSystemInfo();
  EXPECT_EQ(s.OS, "linux");
  EXPECT_EQ(s.Arch, "amd64");
  EXPECT_TRUE(s.ToolchainVersion.starts_with("gcc ") || s.ToolchainVersion.starts_with("clang "))
      << s.ToolchainVersion;
  EXPECT_EQ(s.PID, ::getpid());
  EXPECT_GE(s.CPUCount, 1);
  // An upper bound, not an equality, since fewer processors may be usable than are configured.
  EXPECT_LE(s.CPUCount, ::sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_EQ(s.TotalMemoryMB, 0);
  EXPECT_EQ(s.UptimeSec, 0);
  // The extra byte is zero and is not offered to gethostname, so the name is terminated at any
  // length.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(s.Hostname, host);
  // A user id may have no passwd entry; the name is then not checked.
  if (const passwd* pw = ::getpwuid(::getuid())) {
    EXPECT_EQ(s.Username, pw->pw_name);
  }
  for (const auto& a : s.IPAddresses) {
    std::uint8_t buf[16];
    bool v4 = ::inet_pton(AF_INET, a.c_str(), buf) == 1;
    bool v6 = ::inet_pton(AF_INET6, a.c_str(), buf) == 1;
    EXPECT_TRUE(v4 || v6) << a;
    EXPECT_FALSE(a.starts_with("127.") || a == "::1" || a.starts_with("fe80:") || a.starts_with("169.254."))
        << a;
  }

  auto j = wire::systemInfoJSON(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"hostname", "os", "arch", "cpu_count", "total_memory_mb", "go_version",
                                   "pid", "ip_addresses", "uptime_sec", "in_container"};
  // container_id is written only when an id is known, and it comes before username.
  if (!s.ContainerID.empty()) want.push_back("container_id");
  want.push_back("username");
  EXPECT_EQ(keys, want);
  // An empty address list is written as null, not as an empty array.
  EXPECT_EQ(j["ip_addresses"].is_null(), s.IPAddresses.empty());
}

}  // namespace
}  // namespace zv::tunnel
