#pragma once
// Simulated phones of a warehouse shift and the audit of what they were told against what the
// database holds. Every change a phone makes carries its own Idempotency-Key and its effect can
// be read back on its own: each receipt line has a place of its own and one phone's scans,
// corrections and removal, each product a barcode of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"

namespace vardok::test::chaos {

using Clock = std::chrono::steady_clock;

/// A stretch of the shift in which failures are excused: a fault and the settling after it.
struct Window {
    std::string name;
    Clock::time_point from;
    Clock::time_point to;
};

/// One send of a key and how it ended; status 0 is no answer (reset, refused, timed out).
struct Attempt {
    Clock::time_point sent;
    Clock::time_point answered;
    int status = 0;
    bool retryAfter = false;
};

enum class Change { OpenScan, AddScan, Autocreate, Correct, Remove, CreateProduct };

/// One keyed change and what its phone was finally told.
struct KeyRecord {
    std::string key;
    Change change = Change::OpenScan;
    int phone = 0;
    int line = -1;         // index into Crew::Lines(), -1 for a product of its own
    double quantity = 0;   // a scan's addition, a correction's new quantity
    std::string bar;       // the barcode of a created product or of a scan's line
    int finalStatus = 0;   // 0: still unanswered when the shift ended
    double toldMass = -1;  // the line's quantity in a 2xx answer to a scan or a correction
    std::string refusal;   // the body of a final answer other than 2xx
    std::vector<Attempt> attempts;
};

/// A receipt line as one phone made it: its place and its keys in the order they were sent.
/// Every key but the last was answered 2xx; the line is left alone after any other answer.
struct LineRecord {
    int phone = 0;
    std::string place;
    std::string bar;
    int idincoming = 0;
    std::vector<int> keys;
};

/// What the phones do and how often (relative weights).
struct Mix {
    int openScan = 30;
    int addScan = 30;
    int autocreate = 6;
    int correct = 12;
    int remove = 15;
    int createProduct = 5;
};

struct CrewSettings {
    std::string host = "127.0.0.1";
    int port = 0;
    int phones = 24;
    unsigned seed = 1;
    Mix mix;
    /// How long a phone waits for one answer before it counts as lost.
    std::chrono::milliseconds answerWait{10000};
    /// Tells the EAN stand-in a barcode before a phone first scans it with autocreate.
    std::function<void(const std::string& bar)> knownToEan;
};

class Crew {
public:
    explicit Crew(CrewSettings settings);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    /// Signs every phone in and opens its receipt; throws when any of it fails.
    void Prepare();
    /// Runs the phones until the time given (the key in flight then is left unanswered).
    void Work(Clock::time_point until);

    const std::vector<KeyRecord>& Keys() const { return keys_; }
    const std::vector<LineRecord>& Lines() const { return lines_; }
    /// When the first 2xx answer came to a change sent at or after the moment; max() when none did.
    Clock::time_point FirstAcknowledgedAfter(Clock::time_point moment) const;

    struct Phone;

private:
    CrewSettings settings_;
    std::vector<std::unique_ptr<Phone>> phones_;
    std::vector<KeyRecord> keys_;
    std::vector<LineRecord> lines_;
};

/// The audit's findings; the shift passes when every counter but unsettled is zero.
struct Findings {
    int keys = 0;
    int acknowledged = 0;
    int refused = 0;
    int unsettled = 0;               // no final answer by the end of the shift: either state is right
    int unsettledApplied = 0;        // of those on receipt lines, the ones the database holds
    int appliedTwice = 0;            // a change the database holds twice
    int lost = 0;                    // answered 2xx, absent from the database
    int refusedButApplied = 0;       // a final 4xx, yet the change is in the database
    int unexplained = 0;             // a line no single wrong key explains
    int storedFailures = 0;          // answers >= 500 stored under a key
    int keysLeftRunning = 0;         // keys still marked running after the phones and the service are done
    int failuresOutsideWindows = 0;  // 5xx answers away from every fault and its settling
    std::vector<std::string> details;

    bool Clean() const {
        return appliedTwice == 0 && lost == 0 && refusedButApplied == 0 && unexplained == 0 && storedFailures == 0 &&
               keysLeftRunning == 0 && failuresOutsideWindows == 0;
    }
};

/// Compares every key's final answer with the database (reached directly, not through the
/// service); windows (each already widened by its settling time) excuse 5xx answers.
Findings Audit(const Crew& crew, const ServiceSettings& direct, const std::vector<Window>& windows);

/// Answers per outcome inside each kind of window and outside all of them, and the findings,
/// as a few lines for the test's output.
std::string Summary(const Crew& crew, const std::vector<Window>& windows, const Findings& findings);

}  // namespace vardok::test::chaos
