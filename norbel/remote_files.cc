// Files named by URL for the indexed readers.  The transfers are htslib's
// (hFILE), save the HEAD request that learns a file's size and age:
// hFILE keeps the server's headers to itself.
#include "remote_files.h"

#include <curl/curl.h>
#include <htslib/hfile.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>

namespace nb::remote_files {

namespace {

bool by_http(const std::string &url)
{
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
           url.rfind("ftp://", 0) == 0;
}

// libcurl is loaded when a remote file's age is first asked for, as htslib
// loads its own transfer (hfile_libcurl): linked to the library, it would
// cost every run of every program some 10 ms of loading (27 more shared
// libraries) for what only a remote index needs.
struct Curl {
    CURLcode (*global_init)(long);
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
};

// The function of that name in the loaded library (dlsym hands out an
// object pointer; ISO C++ has no cast from it to a function pointer).
template <typename F>
bool find(void *library, const char *name, F *fn)
{
    void *found = dlsym(library, name);
    std::memcpy(fn, &found, sizeof found);
    return found != nullptr;
}

const Curl *curl()
{
    static Curl c;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // The one htslib's transfer uses on Debian first, then libcurl as
        // other systems name it.
        void *library = nullptr;
        for (const char *name : {"libcurl-gnutls.so.4", "libcurl.so.4", "libcurl.4.dylib", "libcurl.so"})
            if ((library = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr)
                break;
        loaded = library != nullptr && find(library, "curl_global_init", &c.global_init) &&
                 find(library, "curl_easy_init", &c.easy_init) &&
                 find(library, "curl_easy_setopt", &c.easy_setopt) &&
                 find(library, "curl_easy_perform", &c.easy_perform) &&
                 find(library, "curl_easy_getinfo", &c.easy_getinfo) &&
                 find(library, "curl_easy_cleanup", &c.easy_cleanup) &&
                 c.global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    });
    return loaded ? &c : nullptr;
}

} // namespace

Facts facts(const std::string &url)
{
    Facts f;
    const Curl *c = by_http(url) ? curl() : nullptr;
    if (c == nullptr)
        return f;
    CURL *easy = c->easy_init();
    if (easy == nullptr)
        return f;
    c->easy_setopt(easy, CURLOPT_URL, url.c_str());
    c->easy_setopt(easy, CURLOPT_NOBODY, 1L);
    c->easy_setopt(easy, CURLOPT_FILETIME, 1L);
    c->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    c->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    c->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    long code = 0;
    if (c->easy_perform(easy) == CURLE_OK &&
        c->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
        (code == 0 || (code >= 200 && code < 300))) {
        curl_off_t size = -1, mtime = -1;
        if (c->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK)
            f.size = size;
        if (c->easy_getinfo(easy, CURLINFO_FILETIME_T, &mtime) == CURLE_OK)
            f.mtime = mtime;
    }
    c->easy_cleanup(easy);
    return f;
}

int fetch(const std::string &url, std::string *bytes, std::size_t max)
{
    hFILE *fp = hopen(url.c_str(), "r");
    if (fp == nullptr)
        return errno != 0 ? errno : EIO;
    int err = 0;
    try {
        bytes->clear();
        char buf[65536];
        ssize_t n;
        while ((n = hread(fp, buf, sizeof buf)) > 0) {
            if (bytes->size() + static_cast<std::size_t>(n) > max) {
                err = EFBIG;
                break;
            }
            bytes->append(buf, static_cast<std::size_t>(n));
        }
        if (n < 0)
            err = errno != 0 ? errno : EIO;
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
    }
    if (err != 0)
        hclose_abruptly(fp);
    else if (hclose(fp) != 0)
        err = errno != 0 ? errno : EIO;
    return err;
}

std::string data_url(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:;base64,";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned x = static_cast<unsigned>(b[i]) << 16;
        if (i + 1 < n)
            x |= static_cast<unsigned>(b[i + 1]) << 8;
        if (i + 2 < n)
            x |= b[i + 2];
        out += digits[x >> 18 & 63];
        out += digits[x >> 12 & 63];
        out += i + 1 < n ? digits[x >> 6 & 63] : '=';
        out += i + 2 < n ? digits[x & 63] : '=';
    }
    return out;
}

} // namespace nb::remote_files
