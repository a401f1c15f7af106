// Where an idle `zendrova listen` keeps its memory. Runs the real program
// against the test relay and a local server (as tunnel_bench's row 5 does),
// connected for a few seconds, and prints its resident memory (anonymous and
// file-backed) and threads: with its defaults (history and page on), and
// with each of them off. For the defaults it then lists the mappings that
// hold the most, by file (a shared library's pages together) or kind
// ([anon]: the heap and the threads' stacks). A last row runs the tunnel
// over TLS with the system's trusted roots, as with the hosted relay.
//
// Usage: idle_memory_bench [seconds connected=5] [mappings listed=16] [hold seconds=0]
// With a hold, the defaults' process stays up that long after the figures,
// its id printed, for gdb or /proc.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "listen_driver.h"
#include "proc_stats.h"

using namespace zv::bench;

namespace {

const char* const kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

struct Held {
  long rss = 0, privateBytes = 0, anonymous = 0;  // kB
};

// /proc/PID/smaps summed by mapping: a file's basename, or its kind.
std::map<std::string, Held> mappings(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  static const std::regex head(R"(^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$)");
  std::map<std::string, Held> out;
  Held* current = nullptr;
  std::string line;
  std::smatch m;
  while (std::getline(f, line)) {
    if (std::regex_match(line, m, head)) {
      std::string name = m[1].str();
      if (name.empty()) name = "[anon]";
      if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
      current = &out[name];
      continue;
    }
    if (current == nullptr) continue;
    auto value = [&](const char* key) {
      return line.rfind(key, 0) == 0 ? std::stol(line.substr(std::char_traits<char>::length(key))) : 0L;
    };
    current->rss += value("Rss:");
    current->privateBytes += value("Private_Clean:") + value("Private_Dirty:");
    current->anonymous += value("Anonymous:");
  }
  return out;
}

void row(const char* name, ListenSetup& s, const std::vector<std::string>& flags, int seconds, int listed, int hold) {
  if (!s.start(0, flags)) return (void)std::printf("%s: no tunnel connection\n", name);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int pid = s.child->pid();
  std::printf("%-24s RSS %5.2f MiB (anonymous %4.2f MiB, file-backed %5.2f MiB), threads %ld\n", name,
              mib(procStatusValue(pid, "VmRSS")), mib(procStatusValue(pid, "RssAnon")),
              mib(procStatusValue(pid, "RssFile")), procStatusValue(pid, "Threads"));
  if (listed <= 0) return;
  auto all = mappings(pid);
  std::vector<std::pair<std::string, Held>> sorted(all.begin(), all.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  Held rest;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Held& h = sorted[i].second;
    if (static_cast<int>(i) < listed) {
      std::printf("  %-28s %6ld kB resident, %5ld kB private, %5ld kB anonymous\n", sorted[i].first.c_str(), h.rss,
                  h.privateBytes, h.anonymous);
    } else {
      rest.rss += h.rss;
      rest.privateBytes += h.privateBytes;
      rest.anonymous += h.anonymous;
    }
  }
  std::printf("  %-28s %6ld kB resident, %5ld kB private, %5ld kB anonymous\n",
              ("(" + std::to_string(sorted.size() > static_cast<std::size_t>(listed) ? sorted.size() - listed : 0) +
               " more)")
                  .c_str(),
              rest.rss, rest.privateBytes, rest.anonymous);
  if (hold > 0) {
    std::printf("  holding process %d for %d s\n", pid, hold);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = arg(1, 5), listed = arg(2, 16), hold = arg(3, 0);
  {
    ListenSetup s;
    row("history and page on", s, {}, seconds, listed, hold);
  }
  const std::vector<std::pair<const char*, std::vector<std::string>>> without = {
      {"page off", {"--no-inspect"}},
      {"history off", {"--no-history"}},
      {"history and page off", {"--no-history", "--no-inspect"}}};
  for (const auto& [name, flags] : without) {
    ListenSetup s;
    row(name, s, flags, seconds, 0, 0);
  }
  // As with the hosted relay: a wss tunnel, its certificate checked against
  // the system's roots (the relay's own added to them).
  {
    ListenSetup s(true);
    const std::string roots = s.home.home.file("roots.pem");
    zv::test::writeWholeFile(roots, zv::test::readWholeFile(kSystemRoots) + s.relay.certificatePEM());
    s.env["SSL_CERT_FILE"] = roots;
    row("wss, the system's roots", s, {}, seconds, 0, 0);
  }
  return 0;
}
