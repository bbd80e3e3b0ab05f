// The web asset tree laid into the program image at build time (see
// embed.cmake): one record per file, paths relative to the tree's root.
#ifndef TESSARINE_TESSARINE_WEB_EMBEDDED_H_
#define TESSARINE_TESSARINE_WEB_EMBEDDED_H_

#include <cstddef>

namespace tessarine::web {

struct EmbeddedFile {
  const char* path;  // "design-system/foundation.js"
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace tessarine::web

#endif  // TESSARINE_TESSARINE_WEB_EMBEDDED_H_
