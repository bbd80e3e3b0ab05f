#include "extras/lazycurl/lazycurl.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace {

// Write callback: the data has no terminating NUL, so the length comes from size * n. Returning
// any other count would make libcurl fail the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One test, so nothing in this process calls libcurl before it looks.
TEST(LazyCurlTest, LoadsOnFirstUseAndForwardsEveryArgumentType) {
  EXPECT_EQ(dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "libcurl was loaded before any curl_* call";
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_EQ(lazycurl::LoadError(), "");
  // Now the same query must find the library; the reference it takes is dropped again below.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(lib, nullptr);
  if (lib != nullptr) dlclose(lib);

  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const std::string path = tmp->path() + "/body";
  ASSERT_FALSE(base::WriteFile(path, "hello, lazy curl"));
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: 1");
  ASSERT_NE(headers, nullptr);
  const std::string url = "file://" + path;
  // long, string, list, callback, pointer and curl_off_t options.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
  // libcurl keeps the pointer to this list and does not copy it, so the list must outlive the
  // transfer; it is freed at the end.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
  // The limit of 1000 is well above the 16-byte body, so the transfer goes through.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1000}),
            CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(body, "hello, lazy curl");
  // Starting at -1 shows that the call really wrote the value.
  curl_off_t length = -1;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length),
            CURLE_OK);
  EXPECT_EQ(length, 16);
  long code = -1;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);

  // A resume offset, an off_t option whose effect shows: the argument
  // arrived whole.
  curl_easy_reset(h);
  // Collect appends, so the old body must go first. The reset also dropped the options, which is
  // why URL, callback and target are set again.
  body.clear();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Skipping 7 bytes drops "hello, " and leaves the 9 bytes of "lazy curl".
  curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t{7});
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(body, "lazy curl");
  // A missing file: the error and its text come from libcurl.
  curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t{0});
  const std::string gone = url + ".missing";
  curl_easy_setopt(h, CURLOPT_URL, gone.c_str());
  const CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_FILE_COULDNT_READ_FILE);
  EXPECT_STREQ(curl_easy_strerror(rc), "Couldn't read a file:// file");
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

}  // namespace
