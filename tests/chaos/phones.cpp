/*
 * Simulates phones that change receipts over HTTP while faults happen, then compares the database
 * with the answers they got. Prepare signs each phone in and gives it a document; Work runs one
 * thread per phone, which picks random changes and resends each under one idempotency key until it
 * is settled, then merges the phones' records into common lists. Audit reads those lists after
 * Work, replays each line's changes and blames the keys that ran too often, too seldom or in spite
 * of a refusal. Summary turns the same records and the findings into text.
 */
#include "chaos/phones.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/test_env.h"
#include "support/text.h"

namespace vardok::test::chaos {

namespace {

using std::chrono::milliseconds;

constexpr const char* kLogin = "ivanova";
constexpr const char* kPassword = "sklad2024";

// Products of the demo database with a barcode of their own: a plain scan finds exactly one.
constexpr std::array<const char*, 7> kDemoBars = {"4601234000017", "4601234000024", "4601234000031", "4601234000062",
                                                  "4601234000079", "4601234000086", "4601234000093"};

// Everything the phones make is named chaos-...: documents by dnumber, lines by place, keys.
constexpr const char* kLinesSql =
    "SELECT i.place, i.mass, i.deldate IS NOT NULL"
    " FROM tbl_incoming i"
    "  JOIN tbl_incomingmain m ON m.idincomingmain = i.idincomingmain"
    " WHERE m.dnumber LIKE 'chaos-%'"
    " ORDER BY i.idincoming";
// The phones' own barcodes: 28... made by POST /products, 29... by a scan with autocreate.
constexpr const char* kProductsSql =
    "SELECT bar, count(*)"
    " FROM tbl_product"
    " WHERE bar ~ '^2[89][0-9]{11}$' AND deldate IS NULL"
    " GROUP BY bar";
// Status 0 stands for a key with no stored status, and the last column reads 't' while the request
// is unfinished.
constexpr const char* kKeysSql =
    "SELECT requestkey, COALESCE(status, 0), finishdate IS NULL"
    " FROM tbl_api_request"
    " WHERE requestkey LIKE 'chaos-%'";
constexpr const char* kRunningSql =
    "SELECT count(*)"
    " FROM tbl_api_request"
    " WHERE requestkey LIKE 'chaos-%' AND finishdate IS NULL";

// The longest a request of the shift may still run after its phone gave up: the pool's wait
// (15 s) and an EAN look-up (15 s) leave no key running for longer.
constexpr auto kRunningKeysWait = std::chrono::seconds(35);

std::string Number(const char* format, int value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Stream output drops trailing zeros, so 7.0 is sent and reported as "7".
std::string Quantity(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

bool Success(int status) { return status >= 200 && status < 300; }
// Send stores a status only for an answer it does not retry, so 0 marks a key whose outcome the
// phone never learned: the change may have run or not.
bool Final(int status) { return status != 0; }

const char* ChangeName(Change change) {
    switch (change) {
        case Change::OpenScan: return "scan opening a line";
        case Change::AddScan: return "scan adding to a line";
        case Change::Autocreate: return "scan with autocreate";
        case Change::Correct: return "correction";
        case Change::Remove: return "removal";
        case Change::CreateProduct: return "product creation";
    }
    return "?";
}

bool IsScan(Change change) {
    return change == Change::OpenScan || change == Change::AddScan || change == Change::Autocreate;
}

// A 2xx that changed something: a scan answered "not found" or "ambiguous" changed nothing.
bool Applied(const KeyRecord& record) {
    // ToldMass gives -1 for a body without a usable quantity, which is how such a scan is told
    // from one that left a real mass, 0 included.
    return Success(record.finalStatus) && !(IsScan(record.change) && record.toldMass < 0);
}

}  // namespace

// ---- phones ----------------------------------------------------------------------------------

struct Crew::Phone {
    int index = 0;
    // Drawn from by this phone's thread alone while Work runs, so it needs no lock.
    std::mt19937 rng;
    std::string token;
    int document = 0;
    std::unique_ptr<HttpClient> client;
    // In the order of sending; the lines refer to these by index, since the vector may move its
    // elements as it grows.
    std::vector<KeyRecord> keys;
    std::vector<LineRecord> lines;
    // Indexes into lines. A line leaves this list after a removal or a failed change but stays in
    // lines, so the audit still checks it.
    std::vector<int> live;  // lines still worked on
    // Shared by both prefixes and never set back: phone 3 may make 2803000000001 and then
    // 2903000000002.
    int barCount = 0;

    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

    // Phone 3 with "k" and 7 gives chaos-p03-k00007. The leading "chaos-" is what the audit's
    // queries select by, so changing it here means changing them too.
    std::string Name(const char* what, int n) const {
        return "chaos-" + Number("p%02d", index) + "-" + what + Number("%05d", n);
    }
    // 13 digits: the prefix, the phone, a counter.
    std::string Barcode(const char* prefix) { return prefix + Number("%02d", index) + Number("%09d", ++barCount); }

    // Sends one request over the phone's kept connection, opening a new one when there is none. If
    // that fails, an empty reply comes back and nothing was sent.
    HttpReply Call(const CrewSettings& settings, const std::string& method, const std::string& target,
                   const Headers& headers, const std::string& body) {
        // A kept connection the balancer has closed meanwhile would swallow the request.
        if (client && client->WaitForClose(milliseconds(1))) client.reset();
        if (!client) {
            client = std::make_unique<HttpClient>(settings.host, static_cast<unsigned short>(settings.port),
                                                  settings.answerWait);
            if (!client->Connected()) {
                client.reset();
                return {};
            }
        }
        HttpReply reply = client->Request(method, target, headers, body);
        // After a lost answer the connection is dropped, as a late reply on it could be taken for
        // the answer to the next request.
        if (reply.status == 0 || EqualsNoCaseAscii(reply.Header("Connection"), "close")) client.reset();
        return reply;
    }

    // Sends the key until a final answer comes or the shift ends: a lost answer, a 5xx and a 409
    // with Retry-After are sent again, as the app does.
    HttpReply Send(const CrewSettings& settings, KeyRecord& record, const std::string& method,
                   const std::string& target, const std::string& body, Clock::time_point until) {
        // Built once, before the loop, so that every resend carries the same key; a new key per
        // attempt would make each resend a change of its own.
        const Headers headers = {{"Authorization", "Bearer " + token},
                                 {"Idempotency-Key", record.key},
                                 {"Content-Type", "application/json"}};
        // An attempt begun before the end may finish after it. If the end has already passed on
        // entry, nothing is sent and the key stays without attempts or a final status.
        while (Clock::now() < until) {
            Attempt attempt;
            attempt.sent = Clock::now();
            HttpReply reply = Call(settings, method, target, headers, body);
            attempt.answered = Clock::now();
            attempt.status = reply.status;
            attempt.retryAfter = reply.HasHeader("Retry-After");
            record.attempts.push_back(attempt);
            // A 409 without Retry-After is final like any other 4xx, and so counts as a refusal.
            const bool again = reply.status == 0 || reply.status >= 500 || (reply.status == 409 && attempt.retryAfter);
            if (!again) {
                record.finalStatus = reply.status;
                if (!Success(reply.status)) record.refusal = reply.body.substr(0, 300);
                return reply;
            }
            milliseconds pause(Uniform(200, 500));
            // The header replaces the random pause but is held to 0 to 2 s: "30" waits 2 s, and
            // text that is no number waits not at all, since atoi gives 0. The sleep below is cut
            // short at the end of the shift.
            if (attempt.retryAfter)
                pause = milliseconds(1000 * std::clamp(std::atoi(reply.Header("Retry-After").c_str()), 0, 2));
            std::this_thread::sleep_until(std::min(Clock::now() + pause, until));
        }
        return {};
    }

    // Appends a record and links it to its line by index; a negative line means the change belongs
    // to none. The name counts from 1 and the index from 0, so the first key of phone 2 is
    // chaos-p02-k00001 at index 0. The reference returned holds only until the next call, which
    // may move the vector. The line's list keeps the order of sending, which the audit's replay
    // depends on.
    KeyRecord& NewKey(Change change, int line) {
        KeyRecord& record = keys.emplace_back();
        record.key = Name("k", static_cast<int>(keys.size()));
        record.change = change;
        record.phone = index;
        record.line = line;
        if (line >= 0) lines[static_cast<std::size_t>(line)].keys.push_back(static_cast<int>(keys.size()) - 1);
        return record;
    }

    // Does nothing for a line that is not in the list, as when its opening scan failed.
    void Drop(int line) { live.erase(std::remove(live.begin(), live.end(), line), live.end()); }

    // Gives the quantity the answer states for the line, or -1 when the body is not JSON, its
    // result is not "ok" or it has no mass. The line's id is written only for an "ok" body.
    static double ToldMass(const HttpReply& reply, int* idincoming = nullptr) {
        JsonValue body;
        std::string error;
        if (!ParseJson(reply.body, body, error)) return -1;
        if (JsonGetString(&body, "result", "") != "ok") return -1;
        if (idincoming) *idincoming = JsonGetInt(&body, "idincoming", 0);
        return JsonGetFloat(&body, "mass", -1);
    }

    // Sends one scan for a line that OpenLine has already recorded. Only a scan with a 2xx and a
    // told quantity leaves the line in use; after anything else the phone stops working on it, so
    // no later change builds on a line in doubt.
    void Scan(const CrewSettings& settings, Change change, int line, Clock::time_point until) {
        LineRecord& target = lines[static_cast<std::size_t>(line)];
        KeyRecord& record = NewKey(change, line);
        // Whole numbers, here and in Correct, keep sums in double exact, so the audit can compare
        // quantities with ==.
        record.quantity = Uniform(1, 9);
        record.bar = target.bar;
        std::string body = "{\"bar\":" + JsonQuote(target.bar) + ",\"mass\":" + Quantity(record.quantity) +
                           ",\"place\":" + JsonQuote(target.place);
        if (change == Change::Autocreate) body += ",\"autocreate\":true";
        body += "}";
        const HttpReply reply =
            Send(settings, record, "POST", "/api/v1/incoming/" + std::to_string(document) + "/scan", body, until);
        int idincoming = 0;
        if (Success(reply.status)) record.toldMass = ToldMass(reply, &idincoming);
        if (Success(reply.status) && record.toldMass < 0) record.refusal = reply.body.substr(0, 300);
        if (!Success(reply.status) || record.toldMass < 0) {
            Drop(line);
            return;
        }
        // An adding scan works on a line that is in the live list already; entering it again would
        // make it count twice towards the limit of four.
        if (change != Change::AddScan) {
            target.idincoming = idincoming;
            live.push_back(line);
        }
    }

    // Makes the phone's own record only; the server hears of the line with the first scan. The
    // place is unique to the line and is what the audit finds its database row by. An index is
    // returned because a reference would not outlast the growth of the vector.
    int OpenLine(const std::string& bar) {
        LineRecord& line = lines.emplace_back();
        line.phone = index;
        line.place = Name("l", static_cast<int>(lines.size()));
        line.bar = bar;
        return static_cast<int>(lines.size()) - 1;
    }

    // Needs at least one live line, or the range would be 0 to -1. Step keeps to this by giving
    // the changes that call it a weight of 0 when there is none.
    int AnyLive() { return live[static_cast<std::size_t>(Uniform(0, static_cast<int>(live.size()) - 1))]; }

    // Addresses the line by the id its opening scan returned, so it can only follow a successful
    // opening. A correction without a usable answer ends the work on the line.
    void Correct(const CrewSettings& settings, int line, Clock::time_point until) {
        KeyRecord& record = NewKey(Change::Correct, line);
        record.quantity = Uniform(10, 99);
        const std::string target =
            "/api/v1/incoming/lines/" + std::to_string(lines[static_cast<std::size_t>(line)].idincoming);
        const HttpReply reply =
            Send(settings, record, "PATCH", target, "{\"mass\":" + Quantity(record.quantity) + "}", until);
        if (Success(reply.status)) record.toldMass = ToldMass(reply);
        if (!Success(reply.status) || record.toldMass < 0) Drop(line);
    }

    void Remove(const CrewSettings& settings, int line, Clock::time_point until) {
        KeyRecord& record = NewKey(Change::Remove, line);
        const std::string target =
            "/api/v1/incoming/lines/" + std::to_string(lines[static_cast<std::size_t>(line)].idincoming);
        Send(settings, record, "DELETE", target, "", until);
        // Whatever the answer was: once a removal has been sent, the phone makes no further change
        // to the line.
        Drop(line);
    }

    void CreateProduct(const CrewSettings& settings, Clock::time_point until) {
        // Tied to no line, so the audit judges it by the number of products with its barcode.
        KeyRecord& record = NewKey(Change::CreateProduct, -1);
        record.bar = Barcode("28");
        const std::string body =
            "{\"productname\":" + JsonQuote("Товар смены " + record.bar) + ",\"bar\":" + JsonQuote(record.bar) + "}";
        Send(settings, record, "POST", "/api/v1/products", body, until);
    }

    // One change of the phone's choice; a phone keeps at most four lines open.
    void Step(const CrewSettings& settings, Clock::time_point until) {
        const Mix& mix = settings.mix;
        const bool anyLive = !live.empty();
        const bool roomForLine = live.size() < 4;
        // The position of a weight is the case number in the switch below, so both must be
        // reordered together. A weight of 0 is never picked: with no live line only opening,
        // autocreate and product creation remain, and with four live lines the first two of those
        // drop out. At least one weight has to stay above 0 in each of these states.
        std::discrete_distribution<int> pick({
            roomForLine ? double(mix.openScan) : 0.0,
            anyLive ? double(mix.addScan) : 0.0,
            roomForLine && settings.knownToEan ? double(mix.autocreate) : 0.0,
            anyLive ? double(mix.correct) : 0.0,
            anyLive ? double(mix.remove) : 0.0,
            double(mix.createProduct),
        });
        switch (pick(rng)) {
            case 0: {
                const int bar = Uniform(0, static_cast<int>(kDemoBars.size()) - 1);
                Scan(settings, Change::OpenScan, OpenLine(kDemoBars[static_cast<std::size_t>(bar)]), until);
                break;
            }
            case 1: Scan(settings, Change::AddScan, AnyLive(), until); break;
            case 2: {
                const std::string bar = Barcode("29");
                // Called before the scan is sent, so that the barcode is registered by the time
                // the service may look it up. Phones call this from their own threads, so the
                // function given has to bear calls at the same time.
                settings.knownToEan(bar);
                Scan(settings, Change::Autocreate, OpenLine(bar), until);
                break;
            }
            case 3: Correct(settings, AnyLive(), until); break;
            case 4: Remove(settings, AnyLive(), until); break;
            default: CreateProduct(settings, until); break;
        }
    }
};

Crew::Crew(CrewSettings settings) : settings_(std::move(settings)) {
    for (int i = 0; i < settings_.phones; ++i) {
        auto phone = std::make_unique<Phone>();
        phone->index = i + 1;
        // The same seed gives each phone the same series of random numbers in every run, and the
        // added index keeps the phones apart: seed 1 starts the first two from 1000003 and
        // 1000004. Send draws its pauses from the same series, so retries still shift the choices
        // that follow.
        phone->rng.seed(settings_.seed * 1000003u + static_cast<unsigned>(i));
        phones_.push_back(std::move(phone));
    }
}

// Defined here because destroying the phones' unique_ptr needs the full Phone type, which only
// this file has.
Crew::~Crew() = default;

// Signs in each phone and creates its receipt, without retries: the first failure throws, so the
// service has to be ready by now. The receipt's number, such as chaos-p01, is what the audit's
// line query matches. The key chaos-p01-document is not among the crew's records, yet the query
// for stored keys finds it too.
void Crew::Prepare() {
    for (auto& phone : phones_) {
        HttpClient client(settings_.host, static_cast<unsigned short>(settings_.port), settings_.answerWait);
        const std::string device = "chaos-" + Number("p%02d", phone->index);
        HttpReply reply = client.Request("POST", "/api/v1/login", {},
                                         "{\"login\":" + JsonQuote(kLogin) + ",\"password\":" + JsonQuote(kPassword) +
                                             ",\"device\":" + JsonQuote(device) + "}");
        JsonValue body;
        std::string error;
        if (reply.status != 200 || !ParseJson(reply.body, body, error))
            throw std::runtime_error("sign-in of " + device + ": " + std::to_string(reply.status) + " " + reply.body);
        phone->token = JsonGetString(&body, "token", "");
        reply = client.Request("POST", "/api/v1/incoming",
                               {{"Authorization", "Bearer " + phone->token}, {"Idempotency-Key", device + "-document"}},
                               "{\"idstock\":1,\"dnumber\":" + JsonQuote(device) + "}");
        if (!Success(reply.status) || !ParseJson(reply.body, body, error))
            throw std::runtime_error("receipt of " + device + ": " + std::to_string(reply.status) + " " + reply.body);
        phone->document = JsonGetInt(body.Find("document"), "idincomingmain", 0);
        // An answer without the id gives 0, which is caught here and not later in every scan's
        // path.
        if (phone->document < 1) throw std::runtime_error("receipt of " + device + ": " + reply.body);
    }
}

void Crew::Work(Clock::time_point until) {
    std::vector<std::thread> threads;
    for (auto& phone : phones_) {
        // The captured reference is to an element of phones_, which does not change until all
        // threads are joined. Each thread touches its own phone only, and the merge below starts
        // after the joins.
        threads.emplace_back([this, &phone, until] {
            while (Clock::now() < until) {
                phone->Step(settings_, until);
                std::this_thread::sleep_for(milliseconds(phone->Uniform(30, 150)));
            }
            phone->client.reset();
        });
    }
    for (auto& thread : threads) thread.join();
    // One list for the audit: the phones' own indexes shifted by what came before them.
    for (auto& phone : phones_) {
        const int keyBase = static_cast<int>(keys_.size());
        const int lineBase = static_cast<int>(lines_.size());
        for (KeyRecord& record : phone->keys) {
            if (record.line >= 0) record.line += lineBase;
            keys_.push_back(std::move(record));
        }
        for (LineRecord& line : phone->lines) {
            for (int& key : line.keys) key += keyBase;
            lines_.push_back(std::move(line));
        }
        phone->keys.clear();
        phone->lines.clear();
        phone->live.clear();
    }
}

// Goes by the time of sending: a request sent before the moment and answered after it does not
// count, as it may have been served earlier. Returns max() when no attempt qualifies, which
// callers have to check.
Clock::time_point Crew::FirstAcknowledgedAfter(Clock::time_point moment) const {
    Clock::time_point first = Clock::time_point::max();
    for (const KeyRecord& record : keys_)
        for (const Attempt& attempt : record.attempts)
            if (attempt.sent >= moment && Success(attempt.status)) first = std::min(first, attempt.answered);
    return first;
}

// ---- audit -----------------------------------------------------------------------------------

namespace {

// Splits the query's text output into lines and each line at '|': "chaos-p01-l00001|7|f" gives
// three fields. A value holding a '|' would be split as well, so the queries select only names,
// barcodes, numbers and flags.
std::vector<std::vector<std::string>> Rows(const ServiceSettings& direct, const char* sql) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream text(Psql(direct, sql));
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
            fields.push_back(line.substr(from, bar - from));
        fields.push_back(line.substr(from));
        rows.push_back(std::move(fields));
    }
    return rows;
}

// A line as the database holds it, or as a sequence of changes would leave it.
struct LineState {
    // Rows found for one place; above 1 when the same place was stored more than once.
    int rows = 0;
    double mass = 0;
    bool deleted = false;
    // Compares the mass exactly, which works because the phones send whole quantities.
    bool operator==(const LineState&) const = default;
};

std::string Describe(const LineState& state) {
    if (state.rows == 0) return "no line";
    return (state.rows > 1 ? std::to_string(state.rows) + " lines, " : std::string()) + "quantity " +
           Quantity(state.mass) + (state.deleted ? ", removed" : "");
}

// The line after its keys ran as often as the counts say.
LineState Replay(const std::vector<const KeyRecord*>& keys, const std::vector<int>& counts) {
    // Scans of 3 and 4, a correction to 20 and a removal give 3, 7, 20 and then 20 removed. A scan
    // run twice adds its quantity twice to the one row, so the result never has more than one row,
    // and a place with two rows in the database matches no replay. A correction or removal run
    // twice leaves the same state as once, so this cannot show it.
    LineState state;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (int n = 0; n < counts[i]; ++n) {
            const KeyRecord& record = *keys[i];
            if (IsScan(record.change)) {
                if (state.rows == 0) {
                    state.rows = 1;
                    state.mass = 0;
                }
                state.mass += record.quantity;
            } else if (record.change == Change::Correct && state.rows > 0 && !state.deleted) {
                // Has no effect on a line that does not exist or is already removed.
                state.mass = record.quantity;
            } else if (record.change == Change::Remove && state.rows > 0) {
                state.deleted = true;
            }
        }
    }
    return state;
}

enum class Wrong { Twice, Lost, RefusedButApplied };

struct LineVerdict {
    bool explained = true;
    std::vector<std::pair<std::size_t, Wrong>> blamed;  // keys (indexes into the line's) that ran wrongly
    bool unansweredApplied = false;                     // the key without a final answer did run
};

// Which keys, run a wrong number of times, explain what the database holds: none, one or two
// of them besides those whose answers already told of running twice. A key without a final
// answer may have run or not.
LineVerdict Judge(const std::vector<const KeyRecord*>& keys, const std::set<std::size_t>& toldTwice,
                  const LineState& actual) {
    // The expected runs by the answers alone: 2 for a key already shown to have run twice, 1 for
    // an applied one, 0 for a refused or unanswered one.
    std::vector<int> counts;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        counts.push_back(toldTwice.count(i) ? 2 : Applied(*keys[i]) ? 1 : 0);
        if (!Final(keys[i]->finalStatus)) open.push_back(i);
    }
    LineVerdict verdict;
    // Takes its own copy, as each way overwrites the counts of the unanswered keys. One such key
    // gives two ways, 0 runs and then 1. A count of 2 is left alone, because that is the double
    // run being tried from alternatives.
    const auto matches = [&](std::vector<int> tried) {
        // every way the unanswered keys may have gone (at most one per line: the last)
        const std::size_t ways = std::size_t{1} << open.size();
        for (std::size_t way = 0; way < ways; ++way) {
            for (std::size_t j = 0; j < open.size(); ++j)
                if (tried[open[j]] <= 1) tried[open[j]] = (way >> j) & 1;
            if (Replay(keys, tried) == actual) {
                verdict.unansweredApplied = way != 0;
                return true;
            }
        }
        return false;
    };
    if (matches(counts)) return verdict;
    // The wrong counts worth trying for a key. An unanswered one gets only 2, since matches tries
    // 0 and 1 itself; one already known to have run twice gets none, so it is not blamed again.
    const auto alternatives = [&](std::size_t i) -> std::vector<std::pair<int, Wrong>> {
        if (toldTwice.count(i)) return {};
        if (!Final(keys[i]->finalStatus)) return {{2, Wrong::Twice}};
        if (Applied(*keys[i])) return {{2, Wrong::Twice}, {0, Wrong::Lost}};
        return {{1, Wrong::RefusedButApplied}, {2, Wrong::RefusedButApplied}};
    };
    // The first match wins, so where several keys would explain the line equally well, the
    // earliest is blamed. After two scans of 3 with 3 in the database, the first is called lost,
    // though it could as well be the second.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (const auto& [count, wrong] : alternatives(i)) {
            std::vector<int> tried = counts;
            tried[i] = count;
            if (matches(tried)) {
                verdict.blamed = {{i, wrong}};
                return verdict;
            }
        }
    }
    // Pairs are tried only when no single key explains the line. Scans of 2, 5 and 4 with 4 in the
    // database fit no single error, but fit the first two both being lost.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            for (const auto& [first, firstWrong] : alternatives(i)) {
                for (const auto& [second, secondWrong] : alternatives(j)) {
                    std::vector<int> tried = counts;
                    tried[i] = first;
                    tried[j] = second;
                    if (matches(tried)) {
                        verdict.blamed = {{i, firstWrong}, {j, secondWrong}};
                        return verdict;
                    }
                }
            }
        }
    }
    verdict.explained = false;
    return verdict;
}

std::string KeyText(const KeyRecord& record, const std::vector<LineRecord>& lines) {
    std::string text = record.key + " (" + ChangeName(record.change);
    if (record.change == Change::Correct)
        text += " to " + Quantity(record.quantity);
    else if (IsScan(record.change))
        text += " +" + Quantity(record.quantity);
    if (record.line >= 0)
        text += " on " + lines[static_cast<std::size_t>(record.line)].place;
    else
        text += " " + record.bar;
    text += ", answered " + (Final(record.finalStatus) ? std::to_string(record.finalStatus) : std::string("nothing")) +
            " after " + std::to_string(record.attempts.size()) + " send(s))";
    return text;
}

// Both ends count. For a window from 8 s to 15 s, an attempt sent at 7.9 s and answered at 8.2 s
// belongs to it, while one sent at 15.1 s does not.
bool Overlaps(const Attempt& attempt, const Window& window) {
    return attempt.sent <= window.to && attempt.answered >= window.from;
}

// The text is the column key in Summary, which prints only the outcomes in its own list; a label
// added here needs a column there.
std::string Outcome(const Attempt& attempt) {
    if (attempt.status == 0) return "no answer";
    if (Success(attempt.status)) return "2xx";
    if (attempt.status == 409 && attempt.retryAfter) return "409 again";
    if (attempt.status >= 500) return std::to_string(attempt.status);
    return "4xx";
}

}  // namespace

Findings Audit(const Crew& crew, const ServiceSettings& direct, const std::vector<Window>& windows) {
    Findings findings;
    // At most 40 details are kept, while the counters go on, so the numbers are complete even
    // where the texts are not.
    const auto note = [&](const std::string& text) {
        if (findings.details.size() < 40) findings.details.push_back(text);
    };

    // Requests the phones gave up on may still be running; none may run for ever.
    const auto waitUntil = Clock::now() + kRunningKeysWait;
    while (Clock::now() < waitUntil && Psql(direct, kRunningSql) != "0") std::this_thread::sleep_for(milliseconds(500));

    // Read after the wait above, so that a request which finished late is already in these
    // results. Several rows for one place are kept side by side and counted further down.
    std::map<std::string, std::vector<LineState>> byPlace;
    for (const auto& row : Rows(direct, kLinesSql))
        byPlace[row.at(0)].push_back({1, std::stod(row.at(1)), row.at(2) == "t"});
    std::map<std::string, int> productsByBar;
    for (const auto& row : Rows(direct, kProductsSql)) productsByBar[row.at(0)] = std::stoi(row.at(1));
    for (const auto& row : Rows(direct, kKeysSql)) {
        if (std::stoi(row.at(1)) >= 500) {
            ++findings.storedFailures;
            note("answer " + row.at(1) + " stored under " + row.at(0));
        }
        if (row.at(2) == "t") {
            ++findings.keysLeftRunning;
            note("key " + row.at(0) + " left running");
        }
    }

    const std::vector<KeyRecord>& keys = crew.Keys();
    const std::vector<LineRecord>& lines = crew.Lines();
    // Indexes into the crew's keys. Being sets, they count a key once even when both its line and
    // its barcode show the same error, as can happen with an autocreate scan.
    std::set<int> twice, lost, refusedButApplied;
    // Each key falls into exactly one of three groups, so unsettled, acknowledged and refused add
    // up to the total. A scan answered 2xx without a quantity is among the refused.
    for (const KeyRecord& record : keys) {
        ++findings.keys;
        if (!Final(record.finalStatus)) {
            ++findings.unsettled;
        } else if (Applied(record)) {
            ++findings.acknowledged;
        } else {
            ++findings.refused;
            note(KeyText(record, lines) + " refused: " + record.refusal);
        }
    }

    for (const LineRecord& line : lines) {
        std::vector<const KeyRecord*> lineKeys;
        for (int key : line.keys) lineKeys.push_back(&keys[static_cast<std::size_t>(key)]);
        // Stays at "no line" when the database has no row for the place, which is the right state
        // if the opening scan was refused.
        LineState actual;
        if (const auto it = byPlace.find(line.place); it != byPlace.end()) {
            actual = it->second.front();
            actual.rows = static_cast<int>(it->second.size());
        }
        // What each answer told of the line shows a scan that ran twice even where a later
        // correction has covered it since: its own answer, or the next one, tells of it twice.
        std::set<std::size_t> toldTwice;
        const auto blameTold = [&](std::size_t i) {
            // A key already blamed is neither noted nor counted again.
            if (!toldTwice.insert(i).second) return;
            twice.insert(line.keys[i]);
            note(KeyText(*lineKeys[i], lines) + ": the answers tell of it twice");
        };
        double told = 0;
        std::optional<std::size_t> previous;
        for (std::size_t i = 0; i < lineKeys.size(); ++i) {
            const KeyRecord& record = *lineKeys[i];
            if (!Applied(record)) continue;
            // Let the line stand at 4 after an opening scan of 4, followed by a scan of 3. An
            // answer of 7 is right; 10 is 4 + 2 * 3, so this scan ran twice; 11 is 4 + 3 + 4, so
            // the previous one ran again after its answer. With equal quantities the two cases
            // look alike and this scan is blamed.
            if (IsScan(record.change)) {
                if (record.toldMass == told + 2 * record.quantity)
                    blameTold(i);
                else if (previous && IsScan(lineKeys[*previous]->change) &&
                         record.toldMass == told + record.quantity + lineKeys[*previous]->quantity)
                    blameTold(*previous);
            }
            // Continues from what the answer said, not from the expected sum, so one doubled scan
            // does not make all later ones look wrong.
            told = record.toldMass;
            previous = i;
        }
        const LineVerdict verdict = Judge(lineKeys, toldTwice, actual);
        if (verdict.unansweredApplied) ++findings.unsettledApplied;
        if (!verdict.explained) {
            ++findings.unexplained;
            std::string text = line.place + ": database holds " + Describe(actual) + " after";
            for (const KeyRecord* record : lineKeys) text += " " + KeyText(*record, lines);
            note(text);
            continue;
        }
        for (const auto& [index, wrong] : verdict.blamed) {
            const int key = line.keys[index];
            const std::string text = KeyText(*lineKeys[index], lines) + ": database holds " + Describe(actual);
            if (wrong == Wrong::Twice) {
                if (twice.insert(key).second) note(text + ", applied twice");
            } else if (wrong == Wrong::Lost) {
                lost.insert(key);
                note(text + ", lost");
            } else {
                refusedButApplied.insert(key);
                note(text + ", applied though refused");
            }
        }
    }

    // A product per barcode: made by POST /products or by a scan with autocreate.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const KeyRecord& record = keys[i];
        if (record.change != Change::CreateProduct && record.change != Change::Autocreate) continue;
        const auto it = productsByBar.find(record.bar);
        const int products = it == productsByBar.end() ? 0 : it->second;
        const std::string text =
            KeyText(record, lines) + ": " + std::to_string(products) + " product(s) with its barcode";
        const int key = static_cast<int>(i);
        // Several products with one barcode count as a double run whatever the answer was. The two
        // checks after it concern product creation only, and an unanswered creation passes with
        // none or one, since either may have happened.
        if (products > 1) {
            if (twice.insert(key).second) note(text + ", applied twice");
        } else if (record.change == Change::CreateProduct && Success(record.finalStatus) && products == 0) {
            lost.insert(key);
            note(text + ", lost");
        } else if (record.change == Change::CreateProduct && Final(record.finalStatus) &&
                   !Success(record.finalStatus) && products > 0) {
            refusedButApplied.insert(key);
            note(text + ", applied though refused");
        }
    }
    findings.appliedTwice = static_cast<int>(twice.size());
    findings.lost = static_cast<int>(lost.size());
    findings.refusedButApplied = static_cast<int>(refusedButApplied.size());

    for (const KeyRecord& record : keys) {
        std::map<int, int> away;  // status -> answers
        for (const Attempt& attempt : record.attempts) {
            // Lost answers have status 0 and are not counted here, only answers of 500 and above.
            if (attempt.status < 500) continue;
            const bool excused =
                std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return Overlaps(attempt, w); });
            if (excused) continue;
            ++findings.failuresOutsideWindows;
            ++away[attempt.status];
        }
        for (const auto& [status, count] : away)
            note(record.key + ": " + std::to_string(count) + " x " + std::to_string(status) + " away from every fault");
    }
    return findings;
}

std::string Summary(const Crew& crew, const std::vector<Window>& windows, const Findings& findings) {
    const std::vector<std::string> outcomes = {"2xx", "4xx", "409 again", "500", "502", "503", "504", "no answer"};
    std::vector<std::string> kinds;
    std::map<std::string, int> windowCount;
    for (const Window& window : windows) {
        // Windows of one name share a row, placed by their first appearance, and the count goes
        // into the "times" column.
        if (windowCount[window.name]++ == 0) kinds.push_back(window.name);
    }
    kinds.push_back("calm");
    std::map<std::string, std::map<std::string, int>> table;
    for (const KeyRecord& record : crew.Keys()) {
        for (const Attempt& attempt : record.attempts) {
            // A set, so that two windows of the same name count a send once. A send that touches
            // windows of different names is counted in each of their rows, so the rows may add up
            // to more than the sends made.
            std::set<std::string> in;
            for (const Window& window : windows)
                if (Overlaps(attempt, window)) in.insert(window.name);
            if (in.empty()) in.insert("calm");
            for (const std::string& kind : in) ++table[kind][Outcome(attempt)];
        }
    }
    std::ostringstream out;
    char row[200];
    std::snprintf(row, sizeof row, "%-20s %5s", "sends by window", "times");
    out << row;
    for (const std::string& outcome : outcomes) {
        std::snprintf(row, sizeof row, " %9s", outcome.c_str());
        out << row;
    }
    out << "\n";
    for (const std::string& kind : kinds) {
        std::snprintf(row, sizeof row, "%-20s %5s", kind.c_str(),
                      kind == "calm" ? "" : std::to_string(windowCount[kind]).c_str());
        out << row;
        for (const std::string& outcome : outcomes) {
            // Indexing the map creates a missing entry as 0, so outcomes that never occurred print
            // as 0.
            std::snprintf(row, sizeof row, " %9d", table[kind][outcome]);
            out << row;
        }
        out << "\n";
    }
    out << "keys " << findings.keys << ": acknowledged " << findings.acknowledged << ", refused " << findings.refused
        << ", unanswered at the end " << findings.unsettled << " (" << findings.unsettledApplied
        << " of them changed their line)\n"
        << "applied twice " << findings.appliedTwice << ", lost " << findings.lost << ", applied though refused "
        << findings.refusedButApplied << ", unexplained lines " << findings.unexplained << ", stored 5xx "
        << findings.storedFailures << ", keys left running " << findings.keysLeftRunning << ", 5xx away from faults "
        << findings.failuresOutsideWindows << "\n";
    for (const std::string& detail : findings.details) out << "  " << detail << "\n";
    return out.str();
}

}  // namespace vardok::test::chaos
