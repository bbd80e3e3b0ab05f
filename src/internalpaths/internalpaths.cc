#include "internalpaths/internalpaths.h"

#include "base/strings.h"

namespace internalpaths {

const std::set<std::string, std::less<>>& InternalNames() {
  static const std::set<std::string, std::less<>> kNames = {
      ".quillora_data",  // private data of the storage box's own services
      ".drosk_data",     // private data of its sync service
      ".stfolder",       // folder marker of a file synchronisation tool
      ".stignore",       // that tool's ignore rules
      ".stversions",     // that tool's file versions
  };
  return kNames;
}

bool IsInternal(std::string_view name) {
  return InternalNames().contains(name);
}

bool IsInternalTrimmed(std::string_view name) {
  return IsInternal(base::TrimSpace(name));
}

bool HasInternalComponent(std::string_view path) {
  for (auto part : base::Split(path, "/")) {
    if (IsInternalTrimmed(part)) return true;
  }
  return false;
}

}  // namespace internalpaths
