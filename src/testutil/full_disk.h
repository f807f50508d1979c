// A folder whose disk can be filled and given room again, for tests of what the program leaves
// behind when its writes meet a full disk. Two kinds: the platform layer's full-disk stand-in
// over the folder as it is, which every host has, and a small tmpfs mounted on the folder,
// which needs root on Linux and a host that allows the mount.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tl::testutil {

class FullDisk {
 public:
  virtual ~FullDisk() = default;
  // Every later write of file data under the folder fails for lack of space.
  virtual void Fill() = 0;
  // Writes succeed again.
  virtual void MakeRoom() = 0;
};

// The kinds by name, for parameterised tests: "seam" and "tmpfs".
inline const std::vector<std::string>& FullDiskKinds() {
  static const std::vector<std::string> kinds = {"seam", "tmpfs"};
  return kinds;
}

// A full disk of the kind over `folder` (an existing, empty folder; a tmpfs is mounted on it
// and unmounted when the object goes). nullptr, with the reason in *why_not, when the kind is
// not available here.
std::unique_ptr<FullDisk> MakeFullDisk(const std::string& kind, const std::string& folder, std::string* why_not);

}  // namespace tl::testutil
