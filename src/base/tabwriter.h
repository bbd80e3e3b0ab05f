// Column-aligned text, as Go's text/tabwriter with minwidth 0, tabwidth 4,
// padding 2, padding character ' ' and no flags.
//
// A cell is text ended by TAB (or VT); text after a line's last TAB is not a
// cell and is never padded. A column block is a run of consecutive lines that
// all have a cell in that column; its width is its widest cell in runes
// (invalid bytes count one each) plus 2. Every cell, empty ones included, is
// padded, so lines can end in spaces. Byte 0xFF is an ordinary byte here (Go
// treats it as an escape character; our cells carry quoted text anyway).
#ifndef TESSARINE_BASE_TABWRITER_H_
#define TESSARINE_BASE_TABWRITER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class TabWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Aligned text goes to `sink`. Output is produced at Flush(), and earlier
  // whenever a line without any cell ends (no column block can span it).
  explicit TabWriter(Sink sink);
  // Appends aligned text to *out instead.
  explicit TabWriter(std::string* out);
  ~TabWriter() = default;  // does NOT flush: call Flush()

  void Write(std::string_view text);
  // Formats and emits everything buffered; a final partial line (no LF) is
  // emitted as it is (its cells aligned).
  void Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes
    size_t width = 0;  // runes
    bool htab = false;
  };
  void AddLine();
  void TerminateCell(bool htab);
  void FlushInternal();
  size_t Format(size_t pos0, size_t line0, size_t line1);
  size_t WriteLines(size_t pos0, size_t line0, size_t line1);
  void WritePadding(size_t textw, size_t cellw);

  Sink sink_;
  std::string buf_;                       // collected text without tabs/LFs
  size_t pos_ = 0;                        // buf_ index of the open cell
  Cell cell_;                             // the open cell
  std::vector<std::vector<Cell>> lines_;  // lines of cells
  std::vector<size_t> widths_;            // column widths of the open blocks
  std::string out_;                       // formatted text for the sink
};

// Aligns a whole text in one go.
std::string TabAlign(std::string_view text);

}  // namespace base

#endif  // TESSARINE_BASE_TABWRITER_H_
