#pragma once
// The client of the outside EAN lookup service: checks the barcode, asks the
// service over HTTP and turns every failure into one English message.

#include <string>
#include <string_view>

#include "ean/ean_reply.h"

namespace vardok {

class PooledConnection;

/// Where the service is looked for when EAN_API_BASE_URL is empty.
inline constexpr std::string_view DefaultEanBaseUrl = "http://127.0.0.1:3001";
/// Connection time-out and response time-out of every look-up.
inline constexpr int EanTimeoutMs = 15000;

/// What one look-up needs from the database, read before it: the caller gives its connection
/// back before asking the service, so a slow or hanging service never holds a database connection.
struct EanSettings {
    std::string baseUrl;  // BaseUrl()
    std::string key;      // EAN_API_KEY, trimmed; empty: no X-API-Key header
};

/// What one look-up came to: Lookup's outcome as one value.
struct EanAnswer {
    bool found = false;
    EanLookupResult result;
    std::string error;
};

/// Stateless: each look-up uses the settings read just before it and its own HTTP client.
class EanClient {
public:
    /// EAN_API_BASE_URL (trimmed, or the default when empty) without trailing "/", read on the lease.
    static std::string BaseUrl(PooledConnection& lease);

    /// The base URL, then the key, read on the lease.
    static EanSettings ReadSettings(PooledConnection& lease);

    /// The ASCII digits of the text in their order; everything else is dropped.
    static std::string BarcodeDigits(std::string_view text);

    /// Asks the service about the barcode. On success result holds at least one match and
    /// error is empty; otherwise returns false with the message in error (result may still
    /// hold what the reply said). Holds no database connection. Never throws.
    static bool Lookup(std::string_view barcode, const EanSettings& settings, EanLookupResult& result,
                       std::string& error);

    /// Lookup as one value; for a call on the outside lane (it waits up to both time-outs).
    static EanAnswer Ask(std::string_view barcode, const EanSettings& settings) {
        EanAnswer answer;
        answer.found = Lookup(barcode, settings, answer.result, answer.error);
        return answer;
    }

    /// Ends every look-up in flight within about a second (they fail with "No connection to
    /// the service: the service is stopping"); look-ups started later run as usual. Any thread.
    static void CancelRunning();
};

}  // namespace vardok
