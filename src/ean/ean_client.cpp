#include "ean/ean_client.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "db/database_settings.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr std::string_view kLookupPath = "/api/lookup/";
constexpr std::size_t kMinDigits = 6;
constexpr std::size_t kMaxDigits = 20;

// A hostile or broken service must not be able to hold a request thread for long,
// nor make us buffer an endless reply, nor bounce us around without end.
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
// Arrays of the reply are kept up to this many elements (more than a match's vehicles, so a cut
// list is still seen as cut): a reply of thousands of tiny elements must not cost a huge tree.
constexpr std::size_t kMaxReplyArrayItems = 256;
static_assert(kMaxReplyArrayItems > MaxVehiclesPerMatch && kMaxReplyArrayItems >= MaxMatchesPerReply);

constexpr std::string_view kRejectedKey = "The service rejected the access key. Check the EAN_API_KEY setting.";
constexpr std::string_view kStopping = "the service is stopping";

// Bumped by CancelRunning; a look-up that sees it change gives up.
std::atomic<std::uint64_t> gCancelEpoch{0};

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's codes become exceptions here and nowhere else; Lookup turns them into its message.
void Check(CURLcode code) {
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}
void Check(CURLUcode code) {
    if (code != CURLUE_OK) throw std::runtime_error(curl_url_strerror(code));
}

void EnsureCurlReady() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);  // once, thread-safe
    Check(code);
}

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string result(text);
    curl_free(text);
    return result;
}

CurlUrl ParseUrl(const std::string& text) {
    CurlUrl url(curl_url());
    if (!url) throw std::bad_alloc();
    // a base without a scheme is taken as plain HTTP, as libcurl itself would
    Check(curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME));
    return url;
}

// Scheme, host and port, so that the access key goes only where the base URL points.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    explicit Origin(CURLU* url)
        : scheme(UrlPart(url, CURLUPART_SCHEME)),
          host(UrlPart(url, CURLUPART_HOST)),
          port(UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)) {}

    bool operator==(const Origin& other) const {
        return !host.empty() && EqualsNoCaseAscii(scheme, other.scheme) && EqualsNoCaseAscii(host, other.host) &&
               port == other.port;
    }
};

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One HTTP client for one look-up: a libcurl easy handle with the time-outs and the access key.
class HttpClient {
public:
    HttpClient(int timeoutMs, const std::string& key, CURLU* keyOrigin)
        : easy_(curl_easy_init()), timeoutMs_(timeoutMs), keyOrigin_(keyOrigin), epoch_(gCancelEpoch.load()) {
        if (!easy_) throw std::runtime_error("cannot create an HTTP client");
        CURL* h = easy_.get();
        Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));  // request threads must not get SIGALRM
        Check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_));
        Check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs)));
        // the response time-out: give up when the reply stalls for that long
        Check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
        Check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs + 999) / 1000)));
        // redirects are followed by Get, so it can decide where the key may go
        Check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
        Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
        Check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
        Check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
        Check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::OnData));
        Check(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
        // called about once a second even while the service is silent: a stop need not wait it out
        Check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpClient::OnProgress));
        Check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, this));
        Check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
        if (!key.empty()) {
            keyHeader_.reset(curl_slist_append(nullptr, ("X-API-Key: " + key).c_str()));
            if (!keyHeader_) throw std::bad_alloc();
        }
    }

    /// GETs url, following redirects; returns the final status with its body in body.
    /// Throws std::runtime_error with libcurl's message when no reply arrives.
    long Get(const std::string& url, std::string& body) {
        using Clock = std::chrono::steady_clock;
        // the whole call, redirects included, gets one connect and one response time-out
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2 * timeoutMs_);
        const Origin keyOrigin(keyOrigin_);
        CurlUrl current = ParseUrl(url);
        CURL* h = easy_.get();
        for (int hop = 0;; ++hop) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) throw std::runtime_error("Operation timed out");
            if (Cancelled()) throw std::runtime_error(std::string(kStopping));
            Check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left)));
            Check(curl_easy_setopt(h, CURLOPT_CURLU, current.get()));
            const bool sendKey = keyHeader_ && Origin(current.get()) == keyOrigin;
            Check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, sendKey ? keyHeader_.get() : nullptr));

            body_ = &body;
            body.clear();
            tooLarge_ = false;
            errorText_[0] = '\0';
            const CURLcode code = curl_easy_perform(h);
            body_ = nullptr;
            if (tooLarge_) throw std::runtime_error("Reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
            if (code == CURLE_ABORTED_BY_CALLBACK && Cancelled()) throw std::runtime_error(std::string(kStopping));
            if (code != CURLE_OK) throw std::runtime_error(errorText_[0] ? errorText_ : curl_easy_strerror(code));

            long status = 0;
            Check(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status));
            curl_header* location = nullptr;
            if (!IsRedirect(status) || curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
                !location)
                return status;
            if (hop == kMaxRedirects)
                throw std::runtime_error("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
            // relative addresses resolve against the address just asked
            CurlUrl next(curl_url_dup(current.get()));
            if (!next) throw std::bad_alloc();
            Check(curl_url_set(next.get(), CURLUPART_URL, location->value, 0));
            current = std::move(next);
        }
    }

private:
    bool Cancelled() const { return gCancelEpoch.load() != epoch_; }

    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<HttpClient*>(self)->Cancelled() ? 1 : 0;
    }

    static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* self) {
        auto* client = static_cast<HttpClient*>(self);
        const std::size_t bytes = size * count;
        if (!client->body_) return bytes;
        if (client->body_->size() + bytes > kMaxReplyBytes) {
            client->tooLarge_ = true;
            return 0;  // aborts the transfer
        }
        client->body_->append(data, bytes);
        return bytes;
    }

    CurlEasy easy_;
    CurlList keyHeader_;
    int timeoutMs_;
    CURLU* keyOrigin_;
    std::uint64_t epoch_;
    std::string* body_ = nullptr;
    bool tooLarge_ = false;
    char errorText_[CURL_ERROR_SIZE] = {};
};

std::string ReadTrimmedSetting(std::string_view code, PooledConnection& lease) {
    std::string value;
    ReadSetting(code, value, lease);
    return std::string(Trim(value));
}

std::unique_ptr<HttpClient> NewHttpClient(int timeoutMs, CURLU* baseUrl, const std::string& key) {
    EnsureCurlReady();
    return std::make_unique<HttpClient>(timeoutMs, key, baseUrl);
}

}  // namespace

std::string EanClient::BaseUrl(PooledConnection& lease) {
    std::string url = ReadTrimmedSetting("EAN_API_BASE_URL", lease);
    if (url.empty()) url = DefaultEanBaseUrl;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Read afresh for every look-up, so a changed setting counts on the next one.
EanSettings EanClient::ReadSettings(PooledConnection& lease) {
    EanSettings settings;
    settings.baseUrl = BaseUrl(lease);
    settings.key = ReadTrimmedSetting("EAN_API_KEY", lease);
    return settings;
}

void EanClient::CancelRunning() { ++gCancelEpoch; }

std::string EanClient::BarcodeDigits(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

bool EanClient::Lookup(std::string_view barcode, const EanSettings& settings, EanLookupResult& result,
                       std::string& error) {
    try {
        error.clear();
        result = EanLookupResult{};
        const std::string digits = BarcodeDigits(barcode);
        if (digits.size() < kMinDigits || digits.size() > kMaxDigits) {
            error = "Invalid barcode";
            return false;
        }
        const std::string& baseUrl = settings.baseUrl;
        const std::string url = baseUrl + std::string(kLookupPath) + digits;

        std::string body;
        try {
            const CurlUrl origin = ParseUrl(baseUrl);
            const auto client = NewHttpClient(EanTimeoutMs, origin.get(), settings.key);
            const long status = client->Get(url, body);
            if (status == 401 || status == 403) {
                error = kRejectedKey;
                return false;
            }
            if (status != 200) {
                error = "The service replied " + std::to_string(status);
                return false;
            }
        } catch (const std::exception& e) {
            error = std::string("No connection to the service: ") + e.what();
            return false;
        }
        body = RepairUtf8(body);  // read as UTF-8 whatever the reply declares

        if (Trim(body).empty()) {
            error = "Empty response from the service";
            return false;
        }
        JsonValue reply;
        std::string parseError;
        if (!ParseJson(body, reply, parseError, kMaxReplyArrayItems)) {
            error = "The service returned something other than JSON";
            return false;
        }
        if (!reply.IsObject()) {
            error = "Unexpected reply format";
            return false;
        }
        const std::string status = ReplyText(&reply, "status");
        if (!status.empty() && !EqualsNoCaseAscii(status, "ok")) {
            error = "The product was not found (" + status + ")";
            return false;
        }
        ReadLookupReply(reply, body, baseUrl, digits, result);
        if (result.matches.empty()) {
            error = "The service did not return a name";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // only running out of memory gets here; the caller still gets a message, not an exception
        error = std::string("No connection to the service: ") + e.what();
        return false;
    } catch (...) {
        error = "No connection to the service: unknown error";
        return false;
    }
}

}  // namespace vardok
