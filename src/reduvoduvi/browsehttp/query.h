// The query of a browsing request, parsed as Go's url.ParseQuery does:
// pairs split at "&", "+" as a blank, a pair holding ";" or a bad escape
// dropped, a pair without "=" holding the empty value.
#ifndef TESSARINE_REDUVODUVI_BROWSEHTTP_QUERY_H_
#define TESSARINE_REDUVODUVI_BROWSEHTTP_QUERY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reduvoduvi::browsehttp {

class Query {
 public:
  static Query Parse(std::string_view raw);

  bool Has(std::string_view key) const { return Count(key) > 0; }
  size_t Count(std::string_view key) const;
  // The first value; "" when absent.
  std::string Get(std::string_view key) const;
  // A copy whose "path" values are replaced by one value.
  Query WithPath(std::string_view path) const;
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  // url.Values.Encode: keys sorted, each key's values in order, query-
  // escaped.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace reduvoduvi::browsehttp

#endif  // TESSARINE_REDUVODUVI_BROWSEHTTP_QUERY_H_
