/*
 * Turns an errno number into a fixed English text without asking the C library. The rows of
 * kEntries are packed at compile time into kTexts, one run of characters plus a start and an end
 * offset for each number, and ErrnoText cuts its answer out of that run. A number without a text
 * gets a numeric fallback, so the function has an answer for any int. The tables are constants, so
 * calls need no setup or lock and can be made from several threads or during static
 * initialization.
 */
#include "base/errno_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {
namespace {

// The English system texts with a lower-case first letter, compiled in so
// the locale never changes them. Two entries keep their older wording
// (116, 73); 41, 58 and 133 have no entry.
struct Entry {
  // The index into the offset tables, so it must lie between 0 and kCount - 1; a value outside
  // fails the build, because the constant evaluation of kTexts would go out of bounds.
  int n;
  std::string_view text;
};
// Linux numbers written as literals. Names that share a number, such as EAGAIN and EWOULDBLOCK at
// 11, need one row. The order of rows affects only where a text sits in the blob, but numbers must
// not repeat: the later row would overwrite the offsets of the earlier one.
constexpr Entry kEntries[] = {
    {1, "operation not permitted"},
    {2, "no such file or directory"},
    {3, "no such process"},
    {4, "interrupted system call"},
    {5, "input/output error"},
    {6, "no such device or address"},
    {7, "argument list too long"},
    {8, "exec format error"},
    {9, "bad file descriptor"},
    {10, "no child processes"},
    {11, "resource temporarily unavailable"},
    {12, "cannot allocate memory"},
    {13, "permission denied"},
    {14, "bad address"},
    {15, "block device required"},
    {16, "device or resource busy"},
    {17, "file exists"},
    {18, "invalid cross-device link"},
    {19, "no such device"},
    {20, "not a directory"},
    {21, "is a directory"},
    {22, "invalid argument"},
    {23, "too many open files in system"},
    {24, "too many open files"},
    {25, "inappropriate ioctl for device"},
    {26, "text file busy"},
    {27, "file too large"},
    {28, "no space left on device"},
    {29, "illegal seek"},
    {30, "read-only file system"},
    {31, "too many links"},
    {32, "broken pipe"},
    {33, "numerical argument out of domain"},
    {34, "numerical result out of range"},
    {35, "resource deadlock avoided"},
    {36, "file name too long"},
    {37, "no locks available"},
    {38, "function not implemented"},
    {39, "directory not empty"},
    {40, "too many levels of symbolic links"},
    {42, "no message of desired type"},
    {43, "identifier removed"},
    {44, "channel number out of range"},
    {45, "level 2 not synchronized"},
    {46, "level 3 halted"},
    {47, "level 3 reset"},
    {48, "link number out of range"},
    {49, "protocol driver not attached"},
    {50, "no CSI structure available"},
    {51, "level 2 halted"},
    {52, "invalid exchange"},
    {53, "invalid request descriptor"},
    {54, "exchange full"},
    {55, "no anode"},
    {56, "invalid request code"},
    {57, "invalid slot"},
    {59, "bad font file format"},
    {60, "device not a stream"},
    {61, "no data available"},
    {62, "timer expired"},
    {63, "out of streams resources"},
    {64, "machine is not on the network"},
    {65, "package not installed"},
    {66, "object is remote"},
    {67, "link has been severed"},
    {68, "advertise error"},
    {69, "srmount error"},
    {70, "communication error on send"},
    {71, "protocol error"},
    {72, "multihop attempted"},
    {73, "RFS specific error"},
    {74, "bad message"},
    {75, "value too large for defined data type"},
    {76, "name not unique on network"},
    {77, "file descriptor in bad state"},
    {78, "remote address changed"},
    {79, "can not access a needed shared library"},
    {80, "accessing a corrupted shared library"},
    {81, ".lib section in a.out corrupted"},
    {82, "attempting to link in too many shared libraries"},
    {83, "cannot exec a shared library directly"},
    {84, "invalid or incomplete multibyte or wide character"},
    {85, "interrupted system call should be restarted"},
    {86, "streams pipe error"},
    {87, "too many users"},
    {88, "socket operation on non-socket"},
    {89, "destination address required"},
    {90, "message too long"},
    {91, "protocol wrong type for socket"},
    {92, "protocol not available"},
    {93, "protocol not supported"},
    {94, "socket type not supported"},
    {95, "operation not supported"},
    {96, "protocol family not supported"},
    {97, "address family not supported by protocol"},
    {98, "address already in use"},
    {99, "cannot assign requested address"},
    {100, "network is down"},
    {101, "network is unreachable"},
    {102, "network dropped connection on reset"},
    {103, "software caused connection abort"},
    {104, "connection reset by peer"},
    {105, "no buffer space available"},
    {106, "transport endpoint is already connected"},
    {107, "transport endpoint is not connected"},
    {108, "cannot send after transport endpoint shutdown"},
    {109, "too many references: cannot splice"},
    {110, "connection timed out"},
    {111, "connection refused"},
    {112, "host is down"},
    {113, "no route to host"},
    {114, "operation already in progress"},
    {115, "operation now in progress"},
    {116, "stale NFS file handle"},
    {117, "structure needs cleaning"},
    {118, "not a XENIX named type file"},
    {119, "no XENIX semaphores available"},
    {120, "is a named type file"},
    {121, "remote I/O error"},
    {122, "disk quota exceeded"},
    {123, "no medium found"},
    {124, "wrong medium type"},
    {125, "operation canceled"},
    {126, "required key not available"},
    {127, "key has expired"},
    {128, "key has been revoked"},
    {129, "key was rejected by service"},
    {130, "owner died"},
    {131, "state not recoverable"},
    {132, "operation not possible due to RF-kill"},
};

// One more than the highest number listed, 132, so that a number indexes the tables directly.
// Raise it when adding a row with a higher number. Slot 0 and the gaps stay unused.
constexpr size_t kCount = 133;
// The sum of all text lengths, computed by the compiler because an array size must be a constant.
// No terminators are counted, as none are stored.
constexpr size_t kBlobSize = [] {
  size_t n = 0;
  for (const Entry& e : kEntries) n += e.text.size();
  return n;
}();

// The texts back to back in one array, and where each begins and ends in
// it: a table of pointers would be relocated, one page copy more at every
// start of the program.
struct Table {
  std::array<char, kBlobSize> blob{};
  // A slot that no row fills keeps start and end both zero, and that empty range is what marks a
  // number as having no text.
  std::array<uint16_t, kCount> start{};
  // One past the last character, so the length is end minus start.
  std::array<uint16_t, kCount> end{};
};
// Appends each text and notes the position before and after it. The first row has 23 characters,
// so number 1 spans 0 to 23; the second has 25, so number 2 spans 23 to 48.
constexpr Table kTexts = [] {
  Table t;
  size_t at = 0;
  for (const Entry& e : kEntries) {
    t.start[e.n] = static_cast<uint16_t>(at);
    for (char c : e.text) t.blob[at++] = c;
    t.end[e.n] = static_cast<uint16_t>(at);
  }
  return t;
}();
// The offsets are stored in 16 bits, and the casts above would wrap silently. The largest offset
// is the end of the last text, which equals kBlobSize, so it has to stay at or below 65535.
static_assert(kBlobSize < 65536);

}  // namespace

// Returns a fresh string each time. 2 gives "no such file or directory"; 41 lies in range but has
// an empty span, so it gives "errno 41"; 133, 0 and negative values miss the range and give "errno
// 133", "errno 0" and so on.
std::string ErrnoText(int errno_value) {
  // The range tests must come first, since && stops there and keeps an outside number from
  // indexing the arrays. kCount is cast to int so that the comparison stays signed.
  if (errno_value > 0 && errno_value < static_cast<int>(kCount) &&
      kTexts.end[errno_value] > kTexts.start[errno_value]) {
    // Pointer and length are both needed: the texts touch each other without a terminator, so
    // reading from the start alone would run on into the next one.
    return std::string(kTexts.blob.data() + kTexts.start[errno_value],
                       kTexts.end[errno_value] - kTexts.start[errno_value]);
  }
  return "errno " + std::to_string(errno_value);
}

}  // namespace base
