// Confirmation tokens: the short text a destructive command's dry run or
// plan hands out and the confirmed run must pass back with --confirm. A
// token is no secret; it only proves that the confirming command names the
// same plan the user reviewed.
#ifndef TESSARINE_REDUVODUVI_CLI_CONFIRM_H_
#define TESSARINE_REDUVODUVI_CLI_CONFIRM_H_

#include <span>
#include <string>
#include <string_view>

namespace reduvoduvi::cli {

// One label per kind of plan, so that tokens of two kinds never coincide.
inline constexpr std::string_view kTokenRevisionDelete =
    "reduvoduvi revision delete v1";
inline constexpr std::string_view kTokenGCMark = "reduvoduvi gc mark v1";
inline constexpr std::string_view kTokenGCFinalize =
    "reduvoduvi gc finalize v1";

// 24 lowercase hex digits: the first 12 bytes of SHA-256 over the label
// followed, for each field, by one zero byte and the field's bytes.
std::string ConfirmationToken(std::string_view label,
                              std::span<const std::string> fields);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_CONFIRM_H_
