// Byte streams as the backup layers pass them around: a Reader yields bytes
// until it reports the end; a ReadCloser must be closed by whoever got it.
#ifndef TESSARINE_REDUVODUVI_FORMAT_READER_H_
#define TESSARINE_REDUVODUVI_FORMAT_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace reduvoduvi::format {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to out.size() bytes into out and returns how many were read.
  // 0 for a non-empty `out` means the end of the data; a failure is an error
  // value and no bytes.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases what the reader holds. Reading after Close is not allowed.
  virtual base::Error Close() = 0;
};

// A reader over bytes the caller keeps alive (or owns, with the vector form).
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : view_(data) {}
  explicit BytesReader(std::vector<uint8_t> data)
      : owned_(std::move(data)), view_(owned_) {}
  BytesReader(const BytesReader&) = delete;
  BytesReader& operator=(const BytesReader&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> out) override;
  base::Error Close() override { return {}; }
  size_t Remaining() const { return view_.size() - pos_; }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
  size_t pos_ = 0;
};

// Reads `r` to its end. A read error is returned unchanged.
base::Result<std::vector<uint8_t>> ReadAll(Reader& r);
// The same, starting with a buffer of `initial` bytes (at least 1), for a
// reader whose length is about known: it doubles only past that.
base::Result<std::vector<uint8_t>> ReadAll(Reader& r, size_t initial);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_READER_H_
