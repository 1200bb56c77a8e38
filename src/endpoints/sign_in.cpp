/*
 * Signs a person in with two short database phases around a slow password check. ReadAccount
 * applies the lock-out and length rules and loads the account, CheckSignInPassword then works
 * without a connection, and OpenSession records the outcome and creates the session. An unknown
 * login is not refused in the first phase: it goes on to the check with found false, so it gets no
 * answer of its own. Refusals leave as exceptions, and only a recorded success returns the JSON
 * with the token.
 */
#include "endpoints/sign_in.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "auth/password_hash.h"
#include "auth/tokens.h"
#include "config/log.h"
#include "db/lease.h"
#include "endpoints/sessions.h"
#include "http/api_error.h"
#include "http/request_context.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/text.h"

namespace vardok {

namespace {

constexpr const char* kLockoutSql =
    "SELECT locked, retryafter, byfield"
    " FROM api_login_locked(:login, :addr)";
// Inactive accounts are selected too, because OpenSession refuses them only after the password has
// been verified.
constexpr const char* kPersonSql =
    "SELECT idperson, fio, login_user, password_user, active"
    "  FROM tbl_person"
    " WHERE delidperson IS NULL AND login_user = :login";
constexpr const char* kRehashSql =
    "UPDATE tbl_person"
    " SET password_user = :pwd"
    " WHERE idperson = :id";
// The hours are bound as text and joined to a unit, so "12" becomes the interval "12 hours". The
// final limit comes from a setting in days: "90" gives 90 days, while a missing or empty value
// falls to 30 through NULLIF and COALESCE. RETURNING hands back the dates as the database computed
// them, so the client is told exactly what was stored.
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

// Both lengths count UTF-16 units; longer values are cut to fit, not refused.
constexpr std::size_t kDeviceLength = 200;
constexpr std::size_t kAppVersionLength = 50;

// An attempt that cannot be recorded would escape the lock-out, and answering it as usual
// would tell a right password from a wrong one: every such sign-in fails alike.
[[noreturn]] void FailUnrecorded() { throw std::runtime_error("вход не выполнен: попытка не записана"); }

}  // namespace

// Failures become false instead of an exception, so each caller decides what an unrecorded attempt
// means. ReadAccount ignores the result, since its refusals come before the password is compared
// and reveal nothing about it. OpenSession turns false into FailUnrecorded.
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

namespace {

// What the client sent, after trimming and cutting, plus the address of the connection; both
// phases read it unchanged.
struct SignInRequest {
    std::string login;
    std::string password;
    std::string device;
    std::string appVersion;
    std::string address;
};

// The account as the database holds it.
struct Account {
    // The defaults describe a login without a row: not found, not active, person 0 and an empty
    // stored password.
    bool found = false;
    bool active = false;
    int personId = 0;
    std::string fio;
    std::string stored;  // the stored password
};

// A negative setting counts as 0, which switches the length rule off.
int MinPasswordLength(const ServiceSettings& settings) { return std::max(settings.minpassword, 0); }

// The first phase, on a lease: the lock-out and the length rule (each refusal recorded as an
// attempt), then the account.
Account ReadAccount(PooledConnection& lease, const ServiceSettings& settings, const SignInRequest& request) {
    {
        auto q = lease.CreateQuery(kLockoutSql);
        q->BindText("login", request.login);
        q->BindText("addr", request.address);
        q->Open();
        if (!q->IsEmpty() && q->GetBool("locked")) {
            // Both values are copied out here because the query is released before the same lease
            // is used to record the attempt.
            const int retryAfter = q->GetInt("retryafter");
            const std::string byField = q->GetString("byfield");
            q.reset();
            RecordLoginAttempt(lease, request.login, request.address, false, "заперто", request.device);
            LogError("вход заперт (" + byField + "): " + request.login + " с " + request.address);
            // retryafter is in seconds: 300 is shown as 5 minutes in the text, while the last
            // argument carries "300" itself.
            throw EApiError(
                429, "too_many_attempts",
                "слишком много неудачных попыток входа, повторите через " + std::to_string(retryAfter / 60) + " мин",
                std::to_string(retryAfter));
        }
    }

    // The rule looks only at what was typed and runs before the account is read, so known and
    // unknown logins are treated alike. With a minimum of 8, seven units are refused and eight
    // pass.
    const int minLength = MinPasswordLength(settings);
    if (minLength > 0 && Utf16Length(request.password) < static_cast<std::size_t>(minLength)) {
        const std::string n = std::to_string(minLength);
        RecordLoginAttempt(lease, request.login, request.address, false, "короткий пароль", request.device);
        LogError("вход отклонён, пароль короче " + n + " знаков: " + request.login + " с " + request.address);
        RaiseForbidden(
            "пароль короче " + n +
            " знаков — с таким паролем вход через интернет запрещён. Смените пароль в программе и повторите");
    }

    Account account;
    auto q = lease.CreateQuery(kPersonSql);
    q->BindText("login", request.login);
    q->Open();
    if (!q->IsEmpty()) {
        account.found = true;
        account.stored = q->GetString("password_user");
        account.active = q->GetBool("active");
        account.personId = q->GetInt("idperson");
        account.fio = q->GetString("fio");
    }
    return account;
}

// The last phase, on a lease again: the refusals recorded, or the better hash stored, the
// session opened and the attempt recorded; the answer.
std::string OpenSession(PooledConnection& lease, const ServiceSettings& settings, const SignInRequest& request,
                        const Account& account, const PasswordCheck& check) {
    // The password is judged before the active flag, so only someone who knows the password learns
    // that the account is disabled.
    if (!check.verified) {
        if (!RecordLoginAttempt(lease, request.login, request.address, false, "неверный пароль", request.device))
            FailUnrecorded();
        LogInfo("неудачный вход: " + request.login + " с " + request.address);
        RaiseUnauthorized("неверный логин или пароль");
    }
    if (!account.active) {
        if (!RecordLoginAttempt(lease, request.login, request.address, false, "запись отключена", request.device))
            FailUnrecorded();
        RaiseForbidden("учётная запись отключена, обратитесь к администратору");
    }

    // An empty newHash means there is nothing to replace. A failed update is only logged: the
    // password has already been verified, and the sign-in need not depend on storing it in a
    // better form.
    if (!check.newHash.empty()) {
        try {
            auto q = lease.CreateQuery(kRehashSql);
            q->BindText("pwd", check.newHash);
            q->BindInt("id", account.personId);
            q->ExecSQL();
        } catch (const std::exception& e) {
            LogError("перешифрование пароля " + std::to_string(account.personId) + ": " + e.what());
        }
    }

    // The plain token exists only in this call and in the answer; the table receives its digest,
    // which later requests are matched against.
    const std::string token = NewSessionToken();
    std::string expiresAt;
    std::string expiresAtMax;
    {
        auto q = lease.CreateQuery(kSessionInsertSql);
        q->BindText("token", SessionTokenDigest(token));
        q->BindInt("idperson", account.personId);
        q->BindText("device", request.device);
        q->BindText("version", request.appVersion);
        q->BindText("addr", request.address);
        q->BindText("hours", std::to_string(TokenHours(settings)));
        q->Open();
        expiresAt = IsoDateTime(q->GetString("expiredate"));
        expiresAtMax = IsoDateTime(q->GetString("absolutedate"));
    }

    // Success is recorded last, once the session row exists. If that fails, the session just
    // created is closed again and the sign-in ends in the same error as an unrecorded refusal, so
    // the client gets no token.
    if (!RecordLoginAttempt(lease, request.login, request.address, true, "", request.device)) {
        try {
            CloseSession(lease, SessionTokenDigest(token));
        } catch (const std::exception& e) {
            // The token was never handed out, so the session cannot be used all the same.
            LogError("сеанс без записанного входа не закрыт: " + std::string(e.what()));
        }
        FailUnrecorded();
    }
    LogInfo("вход: " + request.login + " (" + std::to_string(account.personId) + ") с " + request.address +
            ", устройство «" + request.device + "»");
    JsonObject out;
    // clang-format off
    out.Key("token").Value(token)
        .Key("expiresAt").Value(expiresAt)
        .Key("expiresAtMax").Value(expiresAtMax)
        .Key("person").BeginObject()
            .Key("idperson").Value(account.personId)
            .Key("fio").Value(account.fio)
            .Key("login").Value(request.login)
            .EndObject();
    // clang-format on
    return out.Take();
}

}  // namespace

Awaitable<void> HandleLogin(const AppContext& app, RequestContext& context, ApiResponse& response,
                            RequestDatabase& /*db*/) {
    const JsonValue* body = context.JsonBody();
    SignInRequest request;
    // The login is trimmed, but the password is taken as typed, since spaces may be part of it.
    request.login = Trim(JsonGetString(body, "login", ""));
    request.password = JsonGetString(body, "password", "");
    request.device = Utf16Prefix(JsonGetString(body, "device", ""), kDeviceLength);
    request.appVersion = Utf16Prefix(JsonGetString(body, "appversion", ""), kAppVersionLength);
    request.address = context.clientAddress;
    if (request.login.empty() || request.password.empty()) RaiseBadRequest("нужны login и password");

    // Declared outside the block so that it outlives the first lease, which goes back to the pool
    // at the closing brace.
    Account account;
    {
        PooledConnection lease(app.pool);
        account = ReadAccount(lease, app.settings, request);
    }
    // The derivation takes tens of milliseconds: no connection is held meanwhile, so a flood
    // of sign-ins cannot keep the pool from other requests.
    const PasswordCheck check = CheckSignInPassword(account.stored, account.found, request.password);
    // A failed rehash does not stop the sign-in; it is logged, and OpenSession still decides by
    // the result of the check.
    if (!check.rehashError.empty())
        LogError("перешифрование пароля " + std::to_string(account.personId) + ": " + check.rehashError);
    // The second lease is taken only now and covers everything OpenSession writes: the attempt,
    // the new hash and the session.
    PooledConnection lease(app.pool);
    RespondOk(response, OpenSession(lease, app.settings, request, account, check));
    co_return;
}

StatementList SignInStatements() {
    return {{"kLockoutSql", kLockoutSql},
            {"kPersonSql", kPersonSql},
            {"kRehashSql", kRehashSql},
            {"kSessionInsertSql", kSessionInsertSql},
            {"kAttemptSql", kAttemptSql}};
}

}  // namespace vardok
