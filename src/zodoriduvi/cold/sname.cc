/*
 * Implements the rules that turn names into index keys and narrow what a name query has to read. A
 * path is split into stem and extension, and the stem's first character picks its bucket. Trigrams
 * of a search text are tested against one bit filter per block, and extension summaries can drop
 * further blocks. For a regular expression, Parser builds a reduced tree, and the longest literal
 * that tree requires is the text to look up. A missing filter or an expression that cannot be read
 * leads to more reading, not to an excluded block. No state outlives a call.
 */
#include "zodoriduvi/cold/sname.h"

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "zodoriduvi/cold/records.h"

namespace zodoriduvi::cold {

// ---- name rules ----

std::string SNameExtension(std::string_view name) {
  if (name.empty()) return "";
  // A name whose only dot comes first, such as ".profile", is all stem. With a second dot it goes
  // on: ".a.b" has the extension ".b".
  if (name.front() == '.' && name.find('.', 1) == std::string_view::npos) {
    return "";
  }
  // These are tried before the last dot, which would give just ".gz" for "x.tar.gz". The size test
  // keeps the stem from being empty: the bare name ".tar.gz" falls through and yields ".gz". The
  // comparison is case-sensitive, so callers pass lower-cased names.
  for (std::string_view suffix :
       {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return std::string(suffix);
    }
  }
  const size_t dot = name.rfind('.');
  // A trailing dot starts no extension, so "report." keeps its dot in the stem.
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) {
    return "";
  }
  return std::string(name.substr(dot));
}

std::pair<std::string, std::string> SNamePartsForPath(
    std::string_view path, std::optional<bool> is_dir) {
  // An explicit flag wins over the trailing slash.
  const bool dir =
      is_dir.has_value() ? *is_dir : (!path.empty() && path.back() == '/');
  std::string p = NormalizePath(path, dir);
  if (p.ends_with('/')) p.pop_back();
  std::string name = base::ToLower(base::PathBase(p));
  // A directory keeps its dots in the stem: "v1.2/" gives ("v1.2", "").
  if (dir) return {std::move(name), ""};
  std::string ext = SNameExtension(name);
  // The extension is a suffix of the name, so cutting its length leaves the stem, and stem plus
  // extension is again the whole lower-cased name. "A.TAR.GZ" has 8 bytes, loses 7 and gives ("a",
  // ".tar.gz").
  name.resize(name.size() - ext.size());
  return {std::move(name), std::move(ext)};
}

std::string NormalizeSNameExtension(std::string_view text) {
  return NormalizeExtensionFilter(text);
}

uint32_t SNameBucket(std::string_view stem) {
  const std::string lower = base::ToLower(stem);
  if (lower.empty()) return 0;
  const base::utf8::Decoded d = base::utf8::DecodeRune(lower);
  // Only the first character counts, so all stems that share a non-empty prefix lie in one bucket.
  // For "alpha", the low three bits of the FNV offset basis (5) XOR those of "a" (1) give 4; times
  // the prime's low bits (3) is 12, and 12 & 7 is bucket 4.
  return base::Fnv1a32(base::utf8::EncodeRune(d.rune)) & 7u;
}

// ---- trigram filters ----

std::vector<std::string> SNameTrigrams(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that an empty last piece is handled like the others; the
  // step to end + 1 then ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    // Pieces are cut separately, so no trigram spans a NUL: "abcd", NUL, "ef" gives "abc" and
    // "bcd". Adding 3 to i, rather than taking 3 from end, avoids unsigned wrap-around on short
    // pieces. Repeated trigrams are kept.
    for (size_t i = start; i + 3 <= end; ++i) {
      out.emplace_back(text.substr(i, 3));
    }
    start = end + 1;
  }
  return out;
}

// Must compute the same bits as the writer of the stored filters. A change of seed, hash or
// modulus would make existing filters rule out blocks that do hold the text.
std::vector<uint32_t> TrigramBits(std::string_view trigram) {
  std::vector<uint32_t> bits;
  for (uint32_t seed = 0; seed < kBloomHashCount; ++seed) {
    std::string key(1, static_cast<char>(seed));
    key.append(trigram);
    bits.push_back(static_cast<uint32_t>(base::Fnv1a64(key) % kBloomBits));
  }
  return bits;
}

// False is certain, since one clear bit proves a trigram absent; true only means maybe, as
// different trigrams can set the same bits.
bool BlockMayContain(const std::vector<std::string>& filters, int64_t block,
                     const std::vector<std::string>& trigrams) {
  if (block < 0 || static_cast<uint64_t>(block) >= filters.size()) return true;
  const std::string& f = filters[static_cast<size_t>(block)];
  // A filter of the wrong length proves nothing, and neither does a search text too short for a
  // trigram, so the block is admitted.
  if (f.size() != kBloomBytes || trigrams.empty()) return true;
  for (const std::string& t : trigrams) {
    if (t.size() != 3) return true;
  }
  for (const std::string& t : trigrams) {
    for (uint32_t bit : TrigramBits(t)) {
      // Bit 10 is bit 2 of byte 1; the highest, 2047, is bit 7 of byte 255, the last of the 256.
      if ((static_cast<uint8_t>(f[bit / 8]) & (1u << (bit % 8))) == 0) {
        return false;
      }
    }
  }
  return true;
}

// Walks the filters, not the blocks: with no filters the result is empty rather than every block,
// so the list needs one entry per block, even if that entry is not usable.
std::vector<int64_t> SelectSNameBlocks(
    const std::vector<std::string>& filters,
    const std::vector<std::string>& trigrams) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (BlockMayContain(filters, static_cast<int64_t>(i), trigrams)) {
      out.push_back(static_cast<int64_t>(i));
    }
  }
  return out;
}

std::pair<std::vector<int64_t>, int64_t> FilterSNameBlocksByExtension(
    const std::vector<SNameBlock>& blocks, const std::vector<int64_t>& valid,
    uint32_t ext) {
  std::vector<int64_t> kept;
  for (int64_t i : valid) {
    // Each entry of valid must be an index into blocks. Their order is preserved.
    const SNameBlock& b = blocks[static_cast<size_t>(i)];
    bool keep;
    if (ext < 64) {
      // An overflowing block is kept even when the bit is clear; this can cost a read but loses no
      // match.
      keep = ((b.ext_mask >> ext) & 1u) != 0 || b.ext_overflow;
    } else {
      // An id of 64 or more needs the overflow flag; a summary of 0 says nothing and keeps the
      // block. Id 100 tests bit 100 % 63 + 1 = 38, which id 163 shares, so a kept block may still
      // lack the extension.
      keep = b.ext_overflow &&
             (b.ext_summary == 0 || ((b.ext_summary >> (ext % 63 + 1)) & 1u));
    }
    if (keep) kept.push_back(i);
  }
  const int64_t pruned =
      static_cast<int64_t>(valid.size()) - static_cast<int64_t>(kept.size());
  return {std::move(kept), pruned};
}

// ---- the stable literal of a regular expression ----

namespace {

// The parse tree, reduced to what the literal rules look at.
struct Node {
  // kOther stands for anything whose text is not known for certain, and it ends a run of literal
  // characters.
  enum Kind { kLiteral, kConcat, kGroup, kPlus, kAlternate, kOther } kind;
  std::string text;  // kLiteral
  // Also filled under kOther, so that HasAlternation still finds the "|" in "(a|b)*".
  std::vector<std::unique_ptr<Node>> children;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr MakeNode(Node::Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// A recursive-descent reader of RE2 syntax. It only needs to tell literal
// characters from everything else; an input it cannot follow fails, and a
// failure gives no literal.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  NodePtr ParseAll() {
    NodePtr n = ParseAlternation(0);
    // ParseConcat stops at ")", so an unmatched one is left over here and fails the whole
    // expression.
    if (!n || pos_ != s_.size()) return nullptr;
    return n;
  }

 private:
  // Limits recursion through nested groups: 200 levels are read, a 201st fails and gives no
  // literal.
  static constexpr int kMaxDepth = 200;

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  NodePtr ParseAlternation(int depth) {
    if (depth > kMaxDepth) return nullptr;
    std::vector<NodePtr> branches;
    NodePtr first = ParseConcat(depth);
    if (!first) return nullptr;
    branches.push_back(std::move(first));
    while (!AtEnd() && Peek() == '|') {
      ++pos_;
      NodePtr next = ParseConcat(depth);
      if (!next) return nullptr;
      branches.push_back(std::move(next));
    }
    // A lone branch is returned bare, so a kAlternate node always means a real "|".
    if (branches.size() == 1) return std::move(branches[0]);
    NodePtr alt = MakeNode(Node::kAlternate);
    alt->children = std::move(branches);
    return alt;
  }

  NodePtr ParseConcat(int depth) {
    NodePtr concat = MakeNode(Node::kConcat);
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      NodePtr atom = ParseAtom(depth);
      if (!atom) return nullptr;
      atom = ParseRepeats(std::move(atom));
      if (!atom) return nullptr;
      // Groups come wrapped in kGroup, so a bare kConcat can only be a quoted run. Splicing it in
      // lets "a\Qbc\E" give "abc" instead of "a" and "bc".
      if (atom->kind == Node::kConcat) {  // \Q...\E: one run of characters
        for (NodePtr& c : atom->children) {
          concat->children.push_back(std::move(c));
        }
        continue;
      }
      concat->children.push_back(std::move(atom));
    }
    if (concat->children.size() == 1) return std::move(concat->children[0]);
    // An empty branch is valid and needs a node, because null means failure.
    if (concat->children.empty()) return MakeNode(Node::kOther);  // empty
    return concat;
  }

  // {n}, {n,} or {n,m} at pos_; advances past it when it is one.
  bool ReadCountedRepeat() {
    size_t p = pos_ + 1;
    auto digits = [&] {
      const size_t start = p;
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
      return p > start;
    };
    // pos_ moves only on success. Text such as "{x" or "{,5}" is left where it is, and ParseAtom
    // then takes the brace as a character of its own.
    if (!digits()) return false;
    if (p < s_.size() && s_[p] == ',') {
      ++p;
      digits();
    }
    if (p >= s_.size() || s_[p] != '}') return false;
    pos_ = p + 1;
    return true;
  }

  NodePtr ParseRepeats(NodePtr atom) {
    while (!AtEnd()) {
      const char c = Peek();
      Node::Kind kind;
      if (c == '+') {
        // One or more keeps the text required, so this kind is looked into later. The kinds that
        // become kOther are not, even "{2}", which only forgoes a literal.
        kind = Node::kPlus;
        ++pos_;
      } else if (c == '*' || c == '?') {
        kind = Node::kOther;
        ++pos_;
      } else if (c == '{' && ReadCountedRepeat()) {
        kind = Node::kOther;
      } else {
        break;
      }
      if (!AtEnd() && Peek() == '?') ++pos_;  // non-greedy
      NodePtr rep = MakeNode(kind);
      rep->children.push_back(std::move(atom));
      atom = std::move(rep);
    }
    return atom;
  }

  // A literal character: safe characters become lower-case literal text,
  // others a node that ends a literal.
  static NodePtr Char(char32_t r) {
    // "S" is treated as ending a literal, so "reports" yields "report" and "disk" yields "di".
    const bool safe = r < 0x80 && r != 's' && r != 'S';
    if (!safe) return MakeNode(Node::kOther);
    NodePtr n = MakeNode(Node::kLiteral);
    n->text.push_back(base::ToLowerASCII(static_cast<char>(r)));
    return n;
  }

  NodePtr ParseGroup(int depth) {
    ++pos_;  // '('
    bool flags_only = false;
    if (!AtEnd() && Peek() == '?') {
      ++pos_;
      if (s_.substr(pos_).starts_with("P<") || (!AtEnd() && Peek() == '<')) {
        const size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) return nullptr;
        pos_ = close + 1;
      } else {
        // Flags: (?flags) or (?flags:re).
        while (!AtEnd() && std::string_view("imsU-").find(Peek()) !=
                               std::string_view::npos) {
          ++pos_;
        }
        if (AtEnd()) return nullptr;
        if (Peek() == ')') {
          flags_only = true;
        } else if (Peek() == ':') {
          ++pos_;
        } else {
          return nullptr;
        }
      }
    }
    if (flags_only) {
      ++pos_;
      return MakeNode(Node::kOther);
    }
    // The only place where depth grows.
    NodePtr inner = ParseAlternation(depth + 1);
    if (!inner || AtEnd() || Peek() != ')') return nullptr;
    ++pos_;
    NodePtr group = MakeNode(Node::kGroup);
    group->children.push_back(std::move(inner));
    return group;
  }

  // Finds the end of the class and drops its content, since a class does not fix one character.
  NodePtr ParseClass() {
    ++pos_;  // '['
    if (!AtEnd() && Peek() == '^') ++pos_;
    if (!AtEnd() && Peek() == ']') ++pos_;  // a leading ']' is literal
    while (!AtEnd() && Peek() != ']') {
      if (Peek() == '\\') {
        // This may step past the end after a final backslash; AtEnd compares with >=, so the loop
        // stops and the class fails.
        pos_ += 2;
      } else if (s_.substr(pos_).starts_with("[:")) {
        // Skips a whole "[:alpha:]", whose own "]" would otherwise end the class early.
        const size_t close = s_.find(":]", pos_ + 2);
        if (close == std::string_view::npos) return nullptr;
        pos_ = close + 2;
      } else {
        ++pos_;
      }
    }
    if (AtEnd()) return nullptr;
    ++pos_;
    return MakeNode(Node::kOther);
  }

  NodePtr ParseEscape() {
    ++pos_;  // '\'
    if (AtEnd()) return nullptr;
    const char c = Peek();
    ++pos_;
    // Escaped ASCII punctuation stands for itself, so "\." adds a dot to the literal.
    if (static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c)) {
      return Char(static_cast<unsigned char>(c));
    }
    switch (c) {
      case 'a':
        return Char(0x07);
      case 'f':
        return Char(0x0c);
      case 't':
        return Char(0x09);
      case 'n':
        return Char(0x0a);
      case 'r':
        return Char(0x0d);
      case 'v':
        return Char(0x0b);
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'C':
        return MakeNode(Node::kOther);
      case 'p':
      case 'P':
        if (!AtEnd() && Peek() == '{') {
          const size_t close = s_.find('}', pos_);
          if (close == std::string_view::npos) return nullptr;
          pos_ = close + 1;
        } else if (!AtEnd()) {
          ++pos_;
        } else {
          return nullptr;
        }
        return MakeNode(Node::kOther);
      case 'x': {
        uint32_t v = 0;
        if (!AtEnd() && Peek() == '{') {
          const size_t close = s_.find('}', pos_);
          if (close == std::string_view::npos || close == pos_ + 1) {
            return nullptr;
          }
          for (size_t i = pos_ + 1; i < close; ++i) {
            const int d = base::HexDigitValue(s_[i]);
            // Testing v before the multiplication keeps it within 32 bits: at most 0x10FFFF * 16 +
            // 15.
            if (d < 0 || v > 0x10FFFF) return nullptr;
            v = v * 16 + static_cast<uint32_t>(d);
          }
          pos_ = close + 1;
        } else {
          if (pos_ + 2 > s_.size()) return nullptr;
          for (int i = 0; i < 2; ++i) {
            const int d = base::HexDigitValue(s_[pos_++]);
            if (d < 0) return nullptr;
            v = v * 16 + static_cast<uint32_t>(d);
          }
        }
        return Char(v);
      }
      case 'Q': {
        // \Q...\E: a run of literal characters.
        size_t end = s_.find("\\E", pos_);
        const size_t stop = end == std::string_view::npos ? s_.size() : end;
        NodePtr concat = MakeNode(Node::kConcat);
        std::string_view run = s_.substr(pos_, stop - pos_);
        for (size_t i = 0; i < run.size();) {
          const base::utf8::Decoded d = base::utf8::DecodeRune(run.substr(i));
          concat->children.push_back(Char(d.rune));
          i += static_cast<size_t>(d.size);
        }
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
        if (concat->children.empty()) return MakeNode(Node::kOther);
        return concat;
      }
      default:
        return nullptr;
    }
  }

  NodePtr ParseAtom(int depth) {
    const char c = Peek();
    switch (c) {
      case '(':
        return ParseGroup(depth);
      case '[':
        return ParseClass();
      case '\\':
        return ParseEscape();
      case '.':
      case '^':
      case '$':
      case '{':
        ++pos_;
        return MakeNode(Node::kOther);
      case '*':
      case '+':
      case '?':
        // ParseRepeats takes every operator that follows an atom, so one seen here has nothing to
        // repeat.
        return nullptr;
      default: {
        const base::utf8::Decoded d = base::utf8::DecodeRune(s_.substr(pos_));
        pos_ += static_cast<size_t>(d.size);
        if (d.rune == base::utf8::kRuneError) return MakeNode(Node::kOther);
        return Char(d.rune);
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// One "|" anywhere gives up the literal altogether, even in "abc(d|e)", where "abc" is required.
bool HasAlternation(const Node& n) {
  if (n.kind == Node::kAlternate) return true;
  for (const NodePtr& c : n.children) {
    if (HasAlternation(*c)) return true;
  }
  return false;
}

// Collects required runs from left to right. A group or "+" breaks a run and adds its own:
// "xab+cde" gives "xa", "b" and "cde". Nothing below kOther is used, so "abc(def)?" gives just
// "abc".
void RequiredLiterals(const Node& n, std::vector<std::string>* out) {
  switch (n.kind) {
    case Node::kLiteral:
      out->push_back(n.text);
      return;
    case Node::kGroup:
    case Node::kPlus:
      if (n.children.size() == 1) RequiredLiterals(*n.children[0], out);
      return;
    case Node::kConcat: {
      std::string joined;
      for (const NodePtr& c : n.children) {
        if (c->kind == Node::kLiteral) {
          joined += c->text;
          continue;
        }
        if (!joined.empty()) out->push_back(std::move(joined));
        // A moved-from string has an unspecified value, so it is cleared before the next run.
        joined.clear();
        RequiredLiterals(*c, out);
      }
      if (!joined.empty()) out->push_back(std::move(joined));
      return;
    }
    default:
      return;
  }
}

}  // namespace

std::optional<std::string> SNameRegexStableLiteral(std::string_view expr) {
  Parser parser(expr);
  NodePtr tree = parser.ParseAll();
  if (!tree || HasAlternation(*tree)) return std::nullopt;
  std::vector<std::string> literals;
  RequiredLiterals(*tree, &literals);
  const std::string* best = nullptr;
  for (const std::string& l : literals) {
    // The strict comparison keeps the first of equally long runs: "^rep.*txt$" yields "rep".
    if (!l.empty() && (best == nullptr || l.size() > best->size())) best = &l;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace zodoriduvi::cold
