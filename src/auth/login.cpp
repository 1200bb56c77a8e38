/*
 * Signs a person in: it checks the lock-out and the password's length, verifies the password,
 * opens a session and answers with its token. The handler borrows a connection twice, with the
 * slow password derivation between the two loans. Refusals leave by exception, and those after the
 * field check are first recorded as attempts through RecordLoginAttempt. Once the password has
 * been checked, an attempt that cannot be recorded fails the sign-in, even a correct one.
 */
#include "auth/login.h"

#include <algorithm>
#include <exception>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "auth/password_hash.h"
#include "auth/sessions.h"
#include "config/log.h"
#include "db/query.h"
#include "http/api_error.h"
#include "http/json_writer.h"
#include "http/request_context.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr const char* kLockoutSql =
    "SELECT locked, retryafter, byfield"
    " FROM api_login_locked(:login, :addr)";
// Deleted persons are left out, while disabled ones are returned with their flag, so that they can
// get an answer of their own.
constexpr const char* kPersonSql =
    "SELECT idperson, fio, login_user, password_user, active"
    "  FROM tbl_person"
    " WHERE delidperson IS NULL AND login_user = :login";
constexpr const char* kRehashSql =
    "UPDATE tbl_person"
    " SET password_user = :pwd"
    " WHERE idperson = :id";
// Both limits are counted on the database's clock. The hours are bound as text because they are
// joined to a unit: "12" becomes '12 hours'. A missing or blank API_TOKEN_MAX_DAYS gives 30 days.
constexpr const char* kSessionInsertSql =
    "INSERT INTO tbl_api_session (token, idperson, device, appversion,"
    "                             lastaddress, expiredate, absolutedate, createidperson)"
    " VALUES (:token, :idperson, :device, :version, :addr,"
    "         localtimestamp + (:hours || ' hours')::interval,"
    "         localtimestamp + (COALESCE(NULLIF(api_setting('API_TOKEN_MAX_DAYS'), '')::integer, 30)"
    "                           || ' days')::interval,"
    "         :idperson)"
    " RETURNING expiredate, absolutedate";
constexpr const char* kAttemptSql = "SELECT api_login_record(:login, :addr, :ok, :reason, :device) AS id";

constexpr std::size_t kDeviceLength = 200;
constexpr std::size_t kAppVersionLength = 50;

// Verified in place of a missing, plain-text, malformed or weaker stored password, so every
// sign-in costs at least one full derivation and the answer time does not tell which logins
// exist or how their passwords are stored.
constexpr std::string_view kDummyHash =
    "pbkdf2_sha256$100000$UPsisd6r8NoqhTB5tELpKA==$daLrNap+ZCCiExy9ofGjYZSilHUHP3/EXkEidDtzZOY=";

// The result is dropped; only the time spent counts.
void BurnOneVerification(std::string_view password) {
    bool needsRehash = false;
    (void)VerifyPassword(kDummyHash, password, needsRehash);
}

// Derivations are pure CPU: more of them at once than there are cores only makes each one
// slower, and a flood of wrong passwords would take every core from other requests.
std::counting_semaphore<256>& DerivationSlots() {
    // One set of slots for the whole process. hardware_concurrency may return 0, which becomes 1,
    // and 256 is the semaphore's own limit; 8 cores give 8 slots.
    static std::counting_semaphore<256> slots(
        static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u)));
    return slots;
}

// Holds one slot for its lifetime, blocking the thread until one is free. The destructor gives it
// back when a derivation throws, too; otherwise the slots would run out.
class DerivationSlot {
public:
    DerivationSlot() { DerivationSlots().acquire(); }
    ~DerivationSlot() { DerivationSlots().release(); }
    DerivationSlot(const DerivationSlot&) = delete;
    DerivationSlot& operator=(const DerivationSlot&) = delete;
};

// An attempt that cannot be recorded would escape the lock-out, and answering it as usual
// would tell a right password from a wrong one: every such sign-in fails alike.
[[noreturn]] void FailUnrecorded() { throw std::runtime_error("вход не выполнен: попытка не записана"); }

}  // namespace

// Does not throw: a failure is logged and returned as false, so the caller decides whether the
// sign-in may go on.
bool RecordLoginAttempt(PooledConnection& lease, std::string_view login, std::string_view address, bool ok,
                        std::string_view reason, std::string_view device) {
    try {
        auto q = lease.CreateQuery(kAttemptSql);
        q->BindText("login", login);
        q->BindText("addr", address);
        q->BindBool("ok", ok);
        q->BindText("reason", reason);
        q->BindText("device", device);
        q->Open();
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("попытку входа не записать: ") + e.what());
    } catch (...) {
        LogError("попытку входа не записать: неизвестная ошибка");
    }
    return false;
}

Awaitable<void> HandleLogin(const AppContext& app, RequestContext& context, ApiResponse& response,
                            RequestDatabase& /*db*/) {
    const JsonValue* body = context.JsonBody();
    // Only the login is trimmed; blanks in a password are part of it.
    const std::string login(Trim(JsonGetString(body, "login", "")));
    const std::string password = JsonGetString(body, "password", "");
    const std::string device = Utf16Prefix(JsonGetString(body, "device", ""), kDeviceLength);
    const std::string appVersion = Utf16Prefix(JsonGetString(body, "appversion", ""), kAppVersionLength);
    const std::string& address = context.clientAddress;
    if (login.empty() || password.empty()) RaiseBadRequest("нужны login и password");

    bool found = false;
    bool active = false;
    int personId = 0;
    std::string fio;
    std::string stored;
    {
        // This loan ends with the block, before the derivation starts.
        PooledConnection lease(app.pool);
        {
            auto q = lease.CreateQuery(kLockoutSql);
            q->BindText("login", login);
            q->BindText("addr", address);
            q->Open();
            if (!q->IsEmpty() && q->GetBool("locked")) {
                const int retryAfter = q->GetInt("retryafter");
                const std::string byField = q->GetString("byfield");
                // Both values are read before this ends the query they come from; the same
                // connection then records the attempt.
                q.reset();
                RecordLoginAttempt(lease, login, address, false, "заперто", device);
                LogError("вход заперт (" + byField + "): " + login + " с " + address);
                // A retryafter of 900 gives 15 minutes in the message and "900" as the last
                // argument.
                throw EApiError(429, "too_many_attempts",
                                "слишком много неудачных попыток входа, повторите через " +
                                    std::to_string(retryAfter / 60) + " мин",
                                std::to_string(retryAfter));
            }
        }

        const int minLength = MinPasswordLength(app.settings);
        // A minimum of 0 or less turns the check off. It runs before the person is looked up, so
        // the refusal does not tell whether the login exists.
        if (minLength > 0 && Utf16Length(password) < static_cast<std::size_t>(minLength)) {
            const std::string n = std::to_string(minLength);
            // The result can be ignored here, as with the lock-out: the password has not been
            // compared with the stored one, so the refusal reveals nothing about it.
            RecordLoginAttempt(lease, login, address, false, "короткий пароль", device);
            LogError("вход отклонён, пароль короче " + n + " знаков: " + login + " с " + address);
            RaiseForbidden("пароль короче " + n +
                           " знаков — с таким паролем вход через интернет запрещён. Смените пароль в программе и повторите");
        }

        auto q = lease.CreateQuery(kPersonSql);
        q->BindText("login", login);
        q->Open();
        if (!q->IsEmpty()) {
            found = true;
            stored = q->GetString("password_user");
            active = q->GetBool("active");
            personId = q->GetInt("idperson");
            fio = q->GetString("fio");
        }
    }

    // The derivation takes tens of milliseconds: no connection is held meanwhile, so a flood
    // of sign-ins cannot keep the pool from other requests.
    bool verified = false;
    bool needsRehash = false;
    std::string newHash;
    {
        // Covers the rehash below as well, since that is a derivation too.
        const DerivationSlot slot;
        int iterations = 0;
        if (found) verified = VerifyPassword(stored, password, needsRehash, &iterations);
        // The count stays 0 for an unknown login, so the dummy hash is verified instead; a stored
        // hash with fewer iterations than the current setting gets the dummy on top.
        if (iterations < kPasswordIterations) BurnOneVerification(password);
        // Only now is the right password at hand in plain text, so an outdated hash is renewed
        // during sign-in. If that fails, newHash stays empty and the sign-in goes on with the old
        // one.
        if (verified && needsRehash) {
            try {
                newHash = HashPassword(password);
            } catch (const std::exception& e) {
                LogError("перешифрование пароля " + std::to_string(personId) + ": " + e.what());
            }
        }
    }

    PooledConnection lease(app.pool);
    // An unknown login and a wrong password take this same path, with the same reason and the same
    // answer.
    if (!verified) {
        if (!RecordLoginAttempt(lease, login, address, false, "неверный пароль", device)) FailUnrecorded();
        LogInfo("неудачный вход: " + login + " с " + address);
        RaiseUnauthorized("неверный логин или пароль");
    }
    // Checked after the password, so only someone who knows it learns that the account is
    // disabled.
    if (!active) {
        if (!RecordLoginAttempt(lease, login, address, false, "запись отключена", device)) FailUnrecorded();
        RaiseForbidden("учётная запись отключена, обратитесь к администратору");
    }

    // A failed update is only logged: the old hash still works, and the next sign-in can try
    // again.
    if (!newHash.empty()) {
        try {
            auto q = lease.CreateQuery(kRehashSql);
            q->BindText("pwd", newHash);
            q->BindInt("id", personId);
            q->ExecSQL();
        } catch (const std::exception& e) {
            LogError("перешифрование пароля " + std::to_string(personId) + ": " + e.what());
        }
    }

    const std::string token = NewSessionToken();
    std::string expiresAt;
    std::string expiresAtMax;
    {
        auto q = lease.CreateQuery(kSessionInsertSql);
        // The database gets only the digest; the token itself goes out once, in the answer.
        q->BindText("token", SessionTokenDigest(token));
        q->BindInt("idperson", personId);
        q->BindText("device", device);
        q->BindText("version", appVersion);
        q->BindText("addr", address);
        q->BindText("hours", std::to_string(TokenHours(app.settings)));
        q->Open();
        expiresAt = IsoDateTime(q->GetString("expiredate"));
        expiresAtMax = IsoDateTime(q->GetString("absolutedate"));
    }

    // Recorded once the session exists, but before the token is sent. If recording fails, the
    // session is closed again under the digest it was stored with.
    if (!RecordLoginAttempt(lease, login, address, true, "", device)) {
        try {
            CloseSession(lease, SessionTokenDigest(token));
        } catch (const std::exception& e) {
            // The token was never handed out, so the session cannot be used all the same.
            LogError("сеанс без записанного входа не закрыт: " + std::string(e.what()));
        }
        FailUnrecorded();
    }
    LogInfo("вход: " + login + " (" + std::to_string(personId) + ") с " + address + ", устройство «" + device + "»");
    JsonObject out;
    out.Key("token").Value(token)
        .Key("expiresAt").Value(expiresAt)
        .Key("expiresAtMax").Value(expiresAtMax)
        .Key("person").BeginObject()
            .Key("idperson").Value(personId)
            .Key("fio").Value(fio)
            .Key("login").Value(login)
            .EndObject();
    RespondOk(response, out.Take());
    // Nothing above is awaited; this statement is what makes the function a coroutine.
    co_return;
}

// Pairs each statement of this module with its name; a new one has to be added here to appear in
// the list.
StatementList LoginStatements() {
    return {{"kLockoutSql", kLockoutSql},
            {"kPersonSql", kPersonSql},
            {"kRehashSql", kRehashSql},
            {"kSessionInsertSql", kSessionInsertSql},
            {"kAttemptSql", kAttemptSql}};
}

}  // namespace vardok
