// Plain-text answers of the search tree: the renderer of results, the item
// table, the disk-selection advice, and the small formatters every text of
// the tree shares (byte sizes, digit grouping, path and shell quoting).
//
// Text that comes from outside (file and directory names, library roots,
// cursors, reasons from an index store or an attached instance) goes through
// DisplayPath, so a name holding a line feed or an escape sequence can never
// forge lines or reach the terminal raw. JSON answers keep the raw bytes.
#ifndef TESSARINE_ZODORIDUVI_CLI_HUMAN_H_
#define TESSARINE_ZODORIDUVI_CLI_HUMAN_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zodoriduvi::cli {

struct CommandResult;
struct DiskRecovery;
struct StoragePlan;

// Appends the text of one result to *out; an encoding error stops it.
base::Error Human(std::string* out, std::string_view command,
                  const CommandResult& result);

// The "SIZE TYPE PATH" table of a JSON list of items (compact JSON text).
void HumanItems(std::string* out, std::string_view items_json, bool relative);

// The advice under a failed disk choice.
void HumanDiskRecovery(std::string* out, const DiskRecovery& r);

// The storage plan in three or four lines.
void HumanStoragePlan(std::string* out, const StoragePlan& p);

// "0 B", "1023 B", "1 KiB", "1.5 KiB", "1024 KiB" (1048575), "16 EiB".
std::string HumanSize(uint64_t n);
// "1,234,567".
std::string Grouped(uint64_t n);
// The path unchanged when it is ordinary; otherwise double-quoted with
// escapes (leading or trailing white space, a backslash or double quote, a
// control or format character, U+2028, U+2029, invalid UTF-8).
std::string DisplayPath(std::string_view p);
// Every word in single quotes, a single quote inside as '"'"'.
std::vector<std::string> QuotedArgs(std::span<const std::string> args);
// The JSON text indented by two blanks per level, then a line feed.
base::Error PrintJSON(std::string* out, std::string_view json);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_HUMAN_H_
