/*
 * Downloads, checks and unpacks a release's payload through stateless functions. downloadFile
 * drives one libcurl easy transfer whose write callback, onData, writes to the target file and
 * paces the speed. Its progress callback, onProgress, polls the caller's cancel flag and progress
 * function, and both callbacks share one Transfer record on the caller's stack. md5OfFile and
 * sha256OfFile both hash the finished file through digestOfFile. unpackArchive runs tar as a child
 * process with an argument vector.
 */
#include "service/payload_fetch.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/process.h"

namespace tolva::service {

namespace {

// Per-transfer state shared by onData and onProgress through libcurl's user pointers; it lives on
// downloadFile's stack for the length of curl_easy_perform.
struct Transfer {
    std::FILE* out = nullptr;
    std::uint64_t received = 0;
    std::uint64_t rate = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    const std::atomic<bool>* cancel = nullptr;
    const DownloadProgress* progress = nullptr;
    bool stoppedByCaller = false;
};

// A short fwrite returns 0, which libcurl treats as a write failure and uses to end the transfer.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (std::fwrite(data, 1, n, t->out) != n)
        return 0;
    t->received += n;
    if (t->rate > 0) {
        // Pace the transfer: do not get ahead of rate bytes per second.
        const auto due = t->started + std::chrono::microseconds(t->received * 1000000 / t->rate);
        // Sleeps in slices of at most 20 ms, so a cancel during pacing is seen within about 20 ms.
        while (std::chrono::steady_clock::now() < due && !t->cancel->load()) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    }
    return n;
}

// Returning nonzero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. stoppedByCaller records
// that the abort came from here, which tells it apart from other failures.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel->load()) {
        t->stoppedByCaller = true;
        return 1;
    }
    // An empty progress function is skipped. A negative or unknown total is passed on as 0.
    if (*t->progress && !(*t->progress)(static_cast<std::uint64_t>(now),
                                        static_cast<std::uint64_t>(total > 0 ? total : 0))) {
        t->stoppedByCaller = true;
        return 1;
    }
    return 0;
}

// Its constructor runs curl_global_init, and downloadFile holds it as a function-local static, so
// that runs once on the first download.
struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            std::uint64_t bytesPerSecond, const std::atomic<bool>& cancel,
                            const DownloadProgress& progress) {
    static CurlInit init;
    DownloadResult result;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(target.c_str(), "wb"),
                                                           &std::fclose);
    if (!out) {
        result.error = "cannot write " + target.string();
        return result;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.error = "no transfer handle";
        return result;
    }
    Transfer t;
    t.out = out.get();
    t.rate = bytesPerSecond;
    t.cancel = &cancel;
    t.progress = &progress;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Requests may use file, http or https, but redirects may lead only to http or https, never to
    // a local file.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "file,http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // An HTTP status of 400 or more fails the transfer, so an error page is not saved as the
    // payload.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    // Gives up when fewer than 1 byte per second arrives for 60 seconds in a row.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(curl.get());
    // Flushes buffered data before the result is judged. A flush failure counts only when libcurl
    // itself reported success.
    if (std::fflush(out.get()) != 0 && rc == CURLE_OK) {
        result.error = "write error";
        return result;
    }
    // A cancel that lands after libcurl finished still turns the result into a failure, so a
    // completed but cancelled download is never reported as ok.
    if (rc == CURLE_OK && !cancel.load()) {
        result.ok = true;
        return result;
    }
    result.cancelled = cancel.load() || (rc == CURLE_ABORTED_BY_CALLBACK && t.stoppedByCaller);
    // The error buffer holds libcurl's detailed message when it wrote one; otherwise the generic
    // text for the code is used.
    result.error = errorText[0] ? errorText : curl_easy_strerror(rc);
    return result;
}

namespace {

// Hex digest of a whole file with the given algorithm; "" when it cannot be read.
std::string digestOfFile(const std::filesystem::path& file, const EVP_MD* algorithm) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), algorithm, nullptr);
    std::vector<char> buffer(1 << 16);
    // Reads 64 KiB at a time. The last, partial read still has its gcount bytes hashed even though
    // it sets the stream's fail state.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(md.get(), digest, &size);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lower-case hex digits: 32 characters for MD5 and 64 for
    // SHA-256.
    for (unsigned i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string md5OfFile(const std::filesystem::path& file) {
    return digestOfFile(file, EVP_md5());
}

std::string sha256OfFile(const std::filesystem::path& file) {
    return digestOfFile(file, EVP_sha256());
}

bool unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                   std::string* error) {
    // GNU tar refuses member names that climb out of the folder ("..", leading "/").
    const std::vector<std::string> argv = {"tar",
                                           "-x",
                                           "-f",
                                           archive.string(),
                                           "-C",
                                           folder.string(),
                                           "--no-same-owner",
                                           "--no-same-permissions"};
    // Runs tar straight from the argument vector, with no shell, and allows it 10 minutes. An
    // empty result means tar could not be run at all.
    const auto result = platform::runAndCapture(argv, std::chrono::minutes(10));
    if (!result || result->exitCode != 0) {
        if (error)
            *error = result ? "tar ended with status " + std::to_string(result->exitCode)
                            : std::string("tar could not run");
        return false;
    }
    return true;
}

}  // namespace tolva::service
