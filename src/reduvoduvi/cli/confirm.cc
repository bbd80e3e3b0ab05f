/*
 * Derives a short, repeatable token from a label and a list of fields.
 */
#include "reduvoduvi/cli/confirm.h"

#include "base/crypto.h"

namespace reduvoduvi::cli {

std::string ConfirmationToken(std::string_view label,
                              std::span<const std::string> fields) {
  std::string data(label);
  for (const std::string& f : fields) {
    // The zero byte keeps field borders in the hash: {"a", "b"} and {"ab"} give different input.
    data.push_back('\0');
    data += f;
  }
  const base::Sha256Digest d = base::Sha256(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Twelve of the 32 digest bytes, giving 24 lowercase hex digits.
  for (size_t i = 0; i < 12; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

}  // namespace reduvoduvi::cli
