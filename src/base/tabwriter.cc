#include "base/tabwriter.h"

#include "base/utf8.h"

namespace base {
namespace {

constexpr size_t kPadding = 2;

}  // namespace

TabWriter::TabWriter(Sink sink) : sink_(std::move(sink)) { AddLine(); }

TabWriter::TabWriter(std::string* out)
    : sink_([out](std::string_view s) { out->append(s); }) {
  AddLine();
}

void TabWriter::AddLine() { lines_.emplace_back(); }

void TabWriter::TerminateCell(bool htab) {
  cell_.width += utf8::RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
}

void TabWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    buf_.append(text.substr(n, i - n));
    cell_.size += i - n;
    n = i + 1;
    TerminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      size_t ncells = lines_.back().size();
      AddLine();
      // A line with a single cell takes part in no column, so everything so
      // far can be laid out now; a form feed always flushes.
      if (ch == '\f' || ncells == 1) FlushInternal();
    }
  }
  buf_.append(text.substr(n));
  cell_.size += text.size() - n;
}

void TabWriter::Flush() { FlushInternal(); }

void TabWriter::FlushInternal() {
  if (cell_.size > 0) TerminateCell(false);
  Format(0, 0, lines_.size());
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  lines_.clear();
  widths_.clear();
  AddLine();
  if (!out_.empty()) {
    sink_(out_);
    out_.clear();
  }
}

void TabWriter::WritePadding(size_t textw, size_t cellw) {
  if (cellw > textw) out_.append(cellw - textw, ' ');
}

size_t TabWriter::WriteLines(size_t pos0, size_t line0, size_t line1) {
  size_t pos = pos0;
  for (size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (c.size > 0) {
        out_.append(buf_, pos, c.size);
        pos += c.size;
      }
      if (j < widths_.size()) WritePadding(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no newline yet: only its open text.
      out_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      out_.push_back('\n');
    }
  }
  return pos;
}

size_t TabWriter::Format(size_t pos0, size_t line0, size_t line1) {
  size_t pos = pos0;
  const size_t column = widths_.size();
  for (size_t self = line0; self < line1; ++self) {
    // The last cell of a line is the text before its newline and belongs to
    // no column, hence the "- 1".
    if (column + 1 >= lines_[self].size()) continue;
    // A block of this column starts here: lay out the lines before it.
    pos = WriteLines(pos, line0, self);
    line0 = self;
    size_t width = 0;
    for (; self < line1; ++self) {
      const std::vector<Cell>& line = lines_[self];
      if (column + 1 >= line.size()) break;
      size_t w = line[column].width + kPadding;
      if (w > width) width = w;
    }
    widths_.push_back(width);
    pos = Format(pos, line0, self);
    widths_.pop_back();
    line0 = self;
    if (self == line1) break;
  }
  return WriteLines(pos, line0, line1);
}

std::string TabAlign(std::string_view text) {
  std::string out;
  TabWriter w(&out);
  w.Write(text);
  w.Flush();
  return out;
}

}  // namespace base
