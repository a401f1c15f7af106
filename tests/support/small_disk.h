#pragma once
// A folder on a disk of its own, as small as a test needs: a tmpfs mounted
// for the test, which only root may do (elsewhere the test is skipped and
// says why). Read-only mounts serve the same way for a folder no process
// may write, root included.

#include <string>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace zv::test {

// Root passes every permission check: a read-only folder then takes a
// read-only mount.
inline bool isRoot() {
#ifdef __linux__
  return geteuid() == 0;
#else
  return false;
#endif
}

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `dir` (an existing, empty folder).
  SmallDisk(const std::string& dir, std::size_t bytes) : dir_(dir) {
#ifdef __linux__
    if (geteuid() != 0) {
      why_ = "mounting a small disk needs root";
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = "mount -t tmpfs failed (no CAP_SYS_ADMIN here)";
      return;
    }
    mounted_ = true;
#else
    (void)bytes;
    why_ = "small disks are mounted on Linux only";
#endif
  }
  ~SmallDisk() {
#ifdef __linux__
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why the disk is not there, for GTEST_SKIP.
  const std::string& why() const { return why_; }

  // No process may write the folder from now on.
  bool makeReadOnly() {
#ifdef __linux__
    return mounted_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
#else
    return false;
#endif
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace zv::test
