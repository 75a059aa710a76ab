#include "foundation/http_transfer.h"

#include <curl/curl.h>

#include <cctype>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <filesystem>
#include <system_error>

#include "foundation/logger.h"
#include "platform/known_folders.h"

namespace CV {
namespace {

// Mirrors of the time-outs the request would have under the platform's default HTTP stack:
// 60 s to connect, and an answer that stays silent for 30 s counts as timed out.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kSilenceTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

LoggingComponent* log() {
    static LoggingComponent* component = Logger::instance().getComponent("HttpRequest");
    return component;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlTextDeleter {
    void operator()(char* p) const { curl_free(p); }
};

// Failures to reach the server at all: the caller tells a missing network apart by them.
bool isConnectionFailure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
    }
}

// Failures that happen before the request has left (resolving, connecting, the secure
// channel, writing the request).
bool isSendFailure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
            return true;
        default:
            return false;
    }
}

// What one transfer carries through libcurl's callbacks.
struct TransferState {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    std::FILE* out = nullptr;
    CURL* easy = nullptr;
    bool headerSeen = false;  // any byte of an answer arrived
    bool bodyStarted = false;
    bool toFile = false;
    std::uint64_t received = 0;
    std::int64_t total = -1;
    const char* failure = nullptr;  // our own reason for stopping the transfer
};

bool aborted(const HttpRequest& request) {
    return request.abort && request.abort->load(std::memory_order_acquire);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<TransferState*>(user);
    st->headerSeen = true;
    (void)data;
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<TransferState*>(user);
    const size_t bytes = size * count;
    if (aborted(*st->request)) {
        st->failure = HttpTransfer::kErrAborting;
        return 0;
    }
    if (!st->bodyStarted) {
        // The status line and headers are complete once the first body byte arrives.
        st->bodyStarted = true;
        long code = 0;
        curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
        st->response->status = static_cast<std::int32_t>(code);
        curl_off_t length = -1;
        curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        st->total = length;
        st->toFile = st->out != nullptr && code >= 200 && code <= 299;
    }
    if (st->toFile) {
        if (std::fwrite(data, 1, bytes, st->out) != bytes) {
            st->failure = HttpTransfer::kErrWrite;
            return 0;
        }
    } else {
        st->response->body.append(data, bytes);
    }
    st->received += bytes;
    if (st->total >= 0 && st->request->progress)
        st->request->progress(st->received, static_cast<std::uint64_t>(st->total));
    return bytes;
}

// Called by libcurl at least once a second while the transfer runs, so an abort is noticed
// even while the server is silent.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* st = static_cast<TransferState*>(user);
    if (aborted(*st->request)) {
        st->failure = HttpTransfer::kErrAborting;
        return 1;
    }
    return 0;
}

// The Authorization value: Basic and Bearer credentials share one header, joined by ",".
std::string authorization(const HttpRequest& r) {
    std::string value;
    if (!r.basicCredentials.empty()) {
        value = "Basic " + r.basicCredentials;
        if (!r.bearerToken.empty())
            value += ",Bearer " + r.bearerToken;
    } else if (!r.bearerToken.empty()) {
        value = "Bearer " + r.bearerToken;
    }
    return value;
}

bool hasHeader(const HttpRequest& r, std::string_view name) {
    for (const auto& [key, value] : r.extraHeaders) {
        if (key.size() != name.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            return true;
    }
    return false;
}

// Header lines in the order: content type, authorization, extra headers by name. Headers
// that libcurl would add on its own and the request did not ask for are suppressed, so the
// server sees only what the caller set (plus Host, User-Agent and Content-Length).
curl_slist* buildHeaders(const HttpRequest& r) {
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next)
            throw std::runtime_error(HttpTransfer::kErrSend);
        list = next;
    };
    try {
        if (!r.contentType.empty())
            add("Content-Type: " + r.contentType);
        else if (!hasHeader(r, "Content-Type"))
            add("Content-Type:");
        const std::string auth = authorization(r);
        if (!auth.empty())
            add("Authorization: " + auth);
        for (const auto& [name, value] : r.extraHeaders)
            add(value.empty() ? name + ";" : name + ": " + value);
        if (!hasHeader(r, "Expect"))
            add("Expect:");
        if (!hasHeader(r, "Accept"))
            add("Accept:");
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    return list;
}

// Splits and checks the URL: an absolute http or https address with a host.
std::unique_ptr<CURLU, UrlDeleter> crackUrl(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw std::runtime_error(HttpTransfer::kErrCrackUrl);
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK)
        throw std::runtime_error(HttpTransfer::kErrCrackUrl);
    std::unique_ptr<char, CurlTextDeleter> scheme(raw);
    const std::string_view s(scheme.get());
    if (s != "http" && s != "https")
        throw std::runtime_error(HttpTransfer::kErrCrackUrl);
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK)
        throw std::runtime_error(HttpTransfer::kErrCrackUrl);
    std::unique_ptr<char, CurlTextDeleter> host(raw);
    if (!host || !*host)
        throw std::runtime_error(HttpTransfer::kErrCrackUrl);
    return u;
}

void setMethodAndBody(CURL* h, const HttpRequest& r) {
    // HTTP methods are case-sensitive on the wire and servers know them in capitals; callers
    // may write "post".
    std::string method = r.method.empty() ? std::string("GET") : r.method;
    for (char& c : method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        return;
    }
    if (method == "GET" && r.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (!r.body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (method != "POST")
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
}

}  // namespace

void HttpTransfer::perform(const HttpRequest& request, HttpResponse& response, std::FILE* out) {
    if (aborted(request))
        return;
    initCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw std::runtime_error(kErrSession);
    CURL* h = easy.get();

    auto url = crackUrl(request.url);
    std::unique_ptr<curl_slist, ListDeleter> headers(buildHeaders(request));

    TransferState st;
    st.request = &request;
    st.response = &response;
    st.out = out;
    st.easy = h;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSilenceTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkSize));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    if (!request.userAgent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    setMethodAndBody(h, request);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        response.status = static_cast<std::int32_t>(code);
        return;
    }
    if (st.failure)
        throw std::runtime_error(st.failure);

    const std::string message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    if (!st.headerSeen) {
        if (isConnectionFailure(rc))
            response.connectionFailed = true;
        // The system's message is only logged: the request's error text is the fixed one.
        LogLine(log(), kLogWarning) << "request to " << request.url << " failed: " << message;
        throw std::runtime_error(isSendFailure(rc) ? kErrSend : kErrReceive);
    }
    LogLine(log(), kLogWarning) << "reading the answer of " << request.url
                                << " failed: " << message;
    if (!st.bodyStarted && isConnectionFailure(rc))
        throw std::runtime_error(kErrNoData);
    throw std::runtime_error(kErrRead);
}

std::string HttpTransfer::errOpening(const std::string& temporary) {
    return "error opening '" + temporary + "' for downloading.";
}

std::string HttpTransfer::errMoving(const std::string& temporary, const std::string& target) {
    return "error moving'" + temporary + "' to '" + target + "'";
}

HttpResponse HttpTransfer::send(const HttpRequest& request) {
    HttpResponse response;
    try {
        perform(request, response, nullptr);
    } catch (const std::exception& e) {
        response.status = 500;
        response.errorText = e.what();
    }
    return response;
}

namespace {

namespace fs = std::filesystem;

// A fresh folder "cvt_XXXX_XXXX_XXXX" under the temporary folder, removed with everything in
// it when the download ends.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        const fs::path base = platform::KnownFolders::temp();
        for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
            const fs::path candidate =
                base / boost::filesystem::unique_path("cvt_%%%%_%%%%_%%%%").string();
            std::error_code ec;
            if (fs::create_directory(candidate, ec) && !ec)
                path_ = candidate;
        }
    }
    ~TemporaryFolder() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Moves the finished file onto the target, replacing it in one step. The temporary folder
// often lies on another file system than the target; the file is then first copied beside
// the target and renamed from there, so the target is never seen half written.
bool moveIntoPlace(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec)
        return true;
    if (ec != std::errc::cross_device_link)
        return false;
    fs::path beside = to;
    beside += boost::filesystem::unique_path(".%%%%%%%%.part").string();
    if (!fs::copy_file(from, beside, fs::copy_options::overwrite_existing, ec) || ec) {
        fs::remove(beside, ec);
        return false;
    }
    fs::rename(beside, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(beside, ignored);
        return false;
    }
    fs::remove(from, ec);
    return true;
}

}  // namespace

HttpResponse HttpTransfer::download(const HttpRequest& request) {
    HttpResponse response;
    try {
        TemporaryFolder folder;
        const fs::path target(request.targetFile);
        const fs::path temporary = folder.path() / (target.stem().string() + ".tmp");
        std::FILE* out = folder.path().empty() ? nullptr : std::fopen(temporary.c_str(), "wb");
        if (!out)
            throw std::runtime_error(errOpening(temporary.string()));
        try {
            perform(request, response, out);
        } catch (...) {
            std::fclose(out);
            throw;
        }
        if (std::fclose(out) != 0)
            throw std::runtime_error(kErrWrite);
        if (aborted(request) && response.status == 500 && response.errorText.empty())
            return response;  // aborted before it began: nothing was fetched
        if (response.status < 200 || response.status > 299)
            return response;  // the target keeps what it held; the answer is returned as is
        if (!moveIntoPlace(temporary, target)) {
            std::error_code ec;
            fs::remove(target, ec);
            throw std::runtime_error(errMoving(temporary.string(), target.string()));
        }
    } catch (const std::exception& e) {
        response.status = 500;
        response.errorText = e.what();
    }
    return response;
}

}  // namespace CV
