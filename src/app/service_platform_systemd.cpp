/*
 * Implements the ServiceManager interface for systemd: a service is registered as a unit file in
 * the unit directory, and systemd is told of the change over D-Bus. SystemdServiceManager does the
 * file work and sends its bus calls through a SystemdBus, which SdBus implements with sd-bus; Open
 * has to succeed first, because it makes the connection. Register validates the name before
 * SystemdUnitText builds the unit, which rejects control characters and escapes what systemd would
 * expand. The functions at the end serve the running process itself: they read the environment
 * systemd sets for it and send its state with sd_notify.
 */
#include "app/service_platform_systemd.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/text.h"

namespace vardok {

namespace {

// The address of systemd's manager object on the system bus. The method calls below share it; only
// the ActiveState property is read from another object and interface.
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// Takes a positive errno, so callers negate sd-bus results first: a result of -13 becomes
// "Permission denied (13)".
std::string ErrnoText(int code) { return std::string(std::strerror(code)) + " (" + std::to_string(code) + ")"; }

std::string UnitName(const std::string& name) { return name + ".service"; }

// ---- sd-bus -------------------------------------------------------------------------------

struct BusUnref {
    // Sends what is still queued, closes the connection and drops the reference.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees the error on every path; Text() names the message and the error's name.
struct BusError {
    // Has to start as the null error: the destructor frees it even when no call has filled it in.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    // A call can fail without an error reply from the other side; then there is no name or message
    // and the negative result supplies the text.
    std::string Text(int rc) const {
        if (error.message != nullptr && error.name != nullptr)
            return std::string(error.message) + " (" + error.name + ")";
        return ErrnoText(-rc);
    }
};

// Holds one system-bus connection, made by Connect and used by the other methods, which therefore
// need a successful Connect first. The calls block until the reply arrives; a failure returns
// false with its text in error.
class SdBus : public SystemdBus {
public:
    bool Connect(std::string& error) override {
        sd_bus* raw = nullptr;
        const int rc = sd_bus_open_system(&raw);
        if (rc < 0) {
            error = ErrnoText(-rc);
            return false;
        }
        bus_.reset(raw);
        // The bus alone is not the manager: ask systemd itself.
        BusError e;
        // The value itself is not used, a successful read shows that systemd answers. free accepts
        // null, so it can run before the result is checked.
        char* version = nullptr;
        const int r =
            sd_bus_get_property_string(bus_.get(), kDestination, kManagerPath, kManager, "Version", &e.error, &version);
        std::free(version);
        if (r < 0) {
            error = e.Text(r);
            return false;
        }
        return true;
    }

    // Makes systemd read its unit files again; needed after one has been written or deleted.
    bool Reload(std::string& error) override {
        BusError e;
        MessagePtr reply;
        sd_bus_message* raw = nullptr;
        const int rc =
            sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManager, "Reload", &e.error, &raw, "");
        reply.reset(raw);
        return Check(rc, e, error);
    }

    bool Enable(const std::string& unitFile, std::string& error) override {
        BusError e;
        sd_bus_message* raw = nullptr;
        // The signature "asbb" takes an array of strings, given as its count 1 and the path, then
        // two flags. The first 0 enables permanently rather than until the next boot, the second
        // does not replace conflicting links.
        const int rc = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManager, "EnableUnitFiles", &e.error,
                                          &raw, "asbb", 1, unitFile.c_str(), 0, 0);
        MessagePtr reply(raw);
        return Check(rc, e, error);
    }

    bool Disable(const std::string& unit, std::string& error) override {
        BusError e;
        sd_bus_message* raw = nullptr;
        // As in Enable, 1 is the array's count; the 0 removes the permanent links. This call takes
        // the unit's name, not its path.
        const int rc = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManager, "DisableUnitFiles",
                                          &e.error, &raw, "asb", 1, unit.c_str(), 0);
        MessagePtr reply(raw);
        return Check(rc, e, error);
    }

    bool Stop(const std::string& unit, std::string& error) override {
        BusError e;
        sd_bus_message* raw = nullptr;
        // The reply means that a stop job is queued, not that the service has stopped; callers
        // learn the end from ActiveState. "replace" lets the job displace a conflicting one.
        const int rc = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManager, "StopUnit", &e.error, &raw,
                                          "ss", unit.c_str(), "replace");
        MessagePtr reply(raw);
        return Check(rc, e, error);
    }

    // Works in two steps: GetUnit translates the unit's name into an object path, then the
    // property is read from that object.
    bool ActiveState(const std::string& unit, std::string& state, std::string& error) override {
        BusError e;
        sd_bus_message* raw = nullptr;
        int rc = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManager, "GetUnit", &e.error, &raw, "s",
                                    unit.c_str());
        MessagePtr reply(raw);
        if (rc < 0) {
            // GetUnit knows only units that systemd has loaded. One that is not loaded is not
            // running, so this counts as a successful answer.
            if (sd_bus_error_has_name(&e.error, "org.freedesktop.systemd1.NoSuchUnit")) {
                state = "inactive";
                return true;
            }
            error = e.Text(rc);
            return false;
        }
        // The string read here belongs to the reply message, so reply has to outlive the property
        // call that uses path.
        const char* path = nullptr;
        rc = sd_bus_message_read(reply.get(), "o", &path);
        if (rc < 0) {
            error = ErrnoText(-rc);
            return false;
        }
        char* value = nullptr;
        BusError e2;
        rc = sd_bus_get_property_string(bus_.get(), kDestination, path, "org.freedesktop.systemd1.Unit", "ActiveState",
                                        &e2.error, &value);
        if (rc < 0) {
            error = e2.Text(rc);
            return false;
        }
        // The value is allocated for the caller: copy it, then free it.
        state = value;
        std::free(value);
        return true;
    }

private:
    // Turns an sd-bus result into the bool of this interface: zero and above is success and leaves
    // error untouched.
    static bool Check(int rc, const BusError& e, std::string& error) {
        if (rc >= 0) return true;
        error = e.Text(rc);
        return false;
    }

    std::unique_ptr<sd_bus, BusUnref> bus_;
};

// ---- unit file ------------------------------------------------------------------------------

bool HasControl(const std::string& text) {
    // Without the cast, bytes of UTF-8 text above 0x7F could be negative and would count as below
    // 0x20, so a Cyrillic display name would be refused.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// For messages: control characters written as \n or \xNN.
std::string VisibleControls(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (byte < 0x20 || byte == 0x7F) {
            const char* digits = "0123456789ABCDEF";
            // The upper and lower four bits give one digit each: 0x1B has 1 and 11, written as
            // \x1B.
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else
            out += c;
    }
    return out;
}

// Home folders are hidden from the service; a program kept in one must stay readable.
bool IsUnderHome(const std::string& path) {
    // The position 0 makes rfind a prefix test, and the closing slash keeps whole folder names:
    // /home/ops/vardok matches, /homes/vardok does not.
    for (const char* root : {"/home/", "/root/", "/run/user/"})
        if (path.rfind(root, 0) == 0) return true;
    return false;
}

// '%' starts a specifier everywhere in a unit file.
std::string EscapeSpecifiers(const std::string& text) {
    std::string out;
    // "50%" becomes "50%%", which systemd reads back as a single percent sign.
    for (const char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// One ExecStart word in double quotes: backslash and quote escaped, '%' and '$' doubled so
// systemd expands nothing.
std::string QuoteExecWord(const std::string& word) {
    std::string out = "\"";
    // For example, a"b$c becomes "a\"b$$c". Blanks need no escape, since the quotes keep the word
    // together.
    for (const char c : word) {
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%' || c == '$')
            out += c;
        out += c;
    }
    return out + "\"";
}

bool WriteNewFile(const std::string& path, const std::string& text, std::string& error) {
    // O_EXCL makes the open fail when the file exists, so a unit is never overwritten, even one
    // that appeared after the caller's Exists check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + ErrnoText(errno);
        return false;
    }
    std::size_t done = 0;
    // write may take only part of the text, so the loop continues from done. An interrupted call
    // is repeated; another failure deletes the partial file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = path + ": " + ErrnoText(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Write errors can surface as late as here, so the file counts as written only after both
    // calls succeed.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = path + ": " + ErrnoText(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<SystemdBus> CreateSdBus() { return std::make_unique<SdBus>(); }

bool IsValidServiceName(const std::string& name) {
    // The name becomes a file name, and 240 characters plus ".service" make 248. The set below has
    // no slash, so the path stays inside the unit directory, and no percent sign or blank, since
    // the name enters LogsDirectory= unescaped.
    if (name.empty() || name.size() > 240 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '-' || c == '_' || c == '.' || c == '\\';
        if (!ok) return false;
    }
    return true;
}

// Throws std::invalid_argument for values that cannot be written into a unit; Register turns that
// into its error text. The name is not checked here, so a caller must have passed it through
// IsValidServiceName.
std::string SystemdUnitText(const ServiceRegistration& r) {
    if (HasControl(r.displayName) || HasControl(r.description))
        throw std::invalid_argument("the display name holds a control character");
    if (HasControl(r.account) || r.account.find(' ') != std::string::npos)
        throw std::invalid_argument("the account holds a blank or a control character");
    // A line break in a path would start a line of its own in the unit, a command run as the
    // service, say: such a path cannot be written into a unit at all.
    if (HasControl(r.environmentFile))
        throw std::invalid_argument("the variables file's path holds a control character: \"" +
                                    VisibleControls(r.environmentFile) + "\"");
    if (HasControl(r.executable) || HasControl(r.settingsFile))
        throw std::invalid_argument("the program's path holds a control character (a line break or the like): \"" +
                                    VisibleControls(r.executable) +
                                    "\"; move the program to a folder whose name has none");
    for (const auto& argument : r.arguments)
        if (HasControl(argument))
            throw std::invalid_argument("an argument of the command line holds a control character: \"" +
                                        VisibleControls(argument) + "\"");
    // Each word is quoted separately, giving for instance "/opt/vardok/vardok" "--service"
    // "--name" "Vardok".
    std::string exec = QuoteExecWord(r.executable);
    for (const auto& argument : r.arguments) exec += " " + QuoteExecWord(argument);
    // Must agree with LogsDirectory= below, which systemd resolves under /var/log; this copy only
    // feeds the unit's comment.
    const std::string logDir = "/var/log/" + r.name;
    const std::string environmentFile = r.environmentFile.empty() ? "/etc/default/" + r.name : r.environmentFile;

    std::string text = "# HTTP access to the CRM database for the warehouse mobile application. Настройки — " +
                       r.settingsFile + ", журнал — " + logDir + ".\n";
    text += "# Переменные VARDOK_* (пароль базы, например) можно держать в " + environmentFile +
            " с доступом только для root.\n";
    text += "# Другой каталог журнала (logdir) откройте для записи: ReadWritePaths= в дополнении к юниту.\n";
    text += "[Unit]\n";
    text += "Description=" + EscapeSpecifiers(r.displayName) + "\n";
    text += "Documentation=man:vardok(8)\n";
    // The database may be a host away: start once the network is up.
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n[Service]\n";
    // systemd considers the start complete only when READY=1 arrives, which ReportServiceStatus
    // sends for Running. This type also makes systemd set NOTIFY_SOCKET, which
    // StartedByServiceManager looks for.
    text += "Type=notify\n";
    text += "ExecStart=" + exec + "\n";
    // The leading minus lets the service start when the file does not exist.
    text += "EnvironmentFile=-" + EscapeSpecifiers(environmentFile) + "\n";
    // Without an account of the administrator's the service gets one of its own for its run.
    if (r.account.empty())
        text += "DynamicUser=yes\n";
    else
        text += "User=" + EscapeSpecifiers(r.account) + "\n";
    // systemd creates this directory, keeps it writable despite ProtectSystem=strict and passes
    // its path in LOGS_DIRECTORY, where ServiceLogDirectory finds it.
    text += "LogsDirectory=" + r.name + "\n";
    // The log names clients and their addresses: not for every account on the host.
    text += "LogsDirectoryMode=0750\n";
    // Exit code 0 after an ordinary stop does not cause a restart; the failure codes do, except
    // the one excluded below.
    text += "Restart=on-failure\n";
    text += "RestartSec=10s\n";
    // Bad settings (2) stay bad until an administrator changes them. A database that is not
    // up yet (3) or a port still held (4) pass: those are tried again.
    text += "RestartPreventExitStatus=2\n";
    // The service reads its settings, writes its log and talks TCP; nothing else.
    text += "NoNewPrivileges=yes\n";
    text += "ProtectSystem=strict\n";
    text += IsUnderHome(r.executable) ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
    text += "PrivateTmp=yes\n";
    text += "PrivateDevices=yes\n";
    text += "PrivateUsers=yes\n";
    text += "PrivateMounts=yes\n";
    text += "ProtectHostname=yes\n";
    text += "ProtectClock=yes\n";
    text += "ProtectKernelTunables=yes\n";
    text += "ProtectKernelModules=yes\n";
    text += "ProtectKernelLogs=yes\n";
    text += "ProtectControlGroups=yes\n";
    text += "ProtectProc=invisible\n";
    text += "ProcSubset=pid\n";
    // AF_UNIX has to stay in the list: sd_notify reaches systemd through a Unix socket, and
    // without it READY=1 would not arrive.
    text += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
    text += "RestrictNamespaces=yes\n";
    text += "RestrictRealtime=yes\n";
    text += "RestrictSUIDSGID=yes\n";
    text += "LockPersonality=yes\n";
    text += "MemoryDenyWriteExecute=yes\n";
    text += "RemoveIPC=yes\n";
    text += "KeyringMode=private\n";
    text += "DevicePolicy=closed\n";
    text += "SystemCallArchitectures=native\n";
    text += "SystemCallFilter=@system-service\n";
    // The tilde takes these groups out of the set allowed by the previous line, so the order of
    // the two lines matters.
    text += "SystemCallFilter=~@privileged @resources\n";
    // The empty assignments leave no capabilities, so with the kernel's usual limits the service
    // cannot listen on a port below 1024.
    text += "CapabilityBoundingSet=\n";
    text += "AmbientCapabilities=\n";
    // New files get at most mode 0640 and new directories 0750.
    text += "UMask=0027\n";
    text += "\n[Install]\n";
    // Enable creates its link from this line; without it the service would not start with the
    // system.
    text += "WantedBy=multi-user.target\n";
    return text;
}

SystemdServiceManager::SystemdServiceManager(std::string unitDir, std::unique_ptr<SystemdBus> bus)
    : unitDir_(std::move(unitDir)), bus_(std::move(bus)) {
    // Keeps UnitPath from producing a double slash when the configured directory ends in one.
    if (!unitDir_.empty() && unitDir_.back() == '/') unitDir_.pop_back();
}

std::string SystemdServiceManager::UnitPath(const std::string& name) const { return unitDir_ + "/" + UnitName(name); }

// The requested access is ignored: registering and removing both need the bus and a writable unit
// directory.
bool SystemdServiceManager::Open(ServiceManagerAccess, std::string& error) {
    if (!bus_->Connect(error)) return false;
    // Changing services means writing the unit directory: without that right nothing can be done.
    if (::access(unitDir_.c_str(), W_OK) != 0) {
        error = unitDir_ + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool SystemdServiceManager::Exists(const std::string& name) {
    std::error_code ec;
    // Looks only for a file in the unit directory and does not ask systemd. An invalid name counts
    // as absent, so Register can explain what is wrong with it; the error code makes an unreadable
    // path count as absent instead of throwing.
    return IsValidServiceName(name) && std::filesystem::exists(UnitPath(name), ec);
}

bool SystemdServiceManager::Register(const ServiceRegistration& registration, std::string& error) {
    if (!IsValidServiceName(registration.name)) {
        error = "invalid service name \"" + registration.name + "\": letters, digits and :-_.\\ only";
        return false;
    }
    std::string text;
    try {
        text = SystemdUnitText(registration);
    } catch (const std::invalid_argument& e) {
        error = e.what();
        return false;
    }
    const std::string path = UnitPath(registration.name);
    if (!WriteNewFile(path, text, error)) return false;
    // Reload comes first so that systemd knows the new file when it is enabled. Enabling arranges
    // the start at boot; nothing is started now.
    if (bus_->Reload(error) && bus_->Enable(path, error)) return true;
    // Leave nothing half-registered behind.
    ::unlink(path.c_str());
    // A separate string, so the clean-up does not overwrite the reason already in error.
    std::string ignored;
    bus_->Reload(ignored);
    return false;
}

bool SystemdServiceManager::QueryState(const std::string& name, ServiceState& state) {
    std::string active, error;
    if (!bus_->ActiveState(UnitName(name), active, error)) return false;
    // States not named here, "inactive" and "failed" among them, become Stopped, so a crashed
    // service does not keep UninstallService waiting. When the query fails, state keeps its old
    // value.
    if (active == "active" || active == "reloading")
        state = ServiceState::Running;
    else if (active == "activating")
        state = ServiceState::StartPending;
    else if (active == "deactivating")
        state = ServiceState::StopPending;
    else
        state = ServiceState::Stopped;
    return true;
}

void SystemdServiceManager::SendStop(const std::string& name) {
    // The interface has no way to return this error; the caller watches QueryState instead.
    std::string ignored;
    bus_->Stop(UnitName(name), ignored);
}

bool SystemdServiceManager::Remove(const std::string& name, std::string& error) {
    // The links go before the file they point to, and a failure here leaves the unit file in
    // place.
    if (!bus_->Disable(UnitName(name), error)) return false;
    // A file that is already gone is accepted, so the final reload still makes systemd forget the
    // unit.
    if (::unlink(UnitPath(name).c_str()) != 0 && errno != ENOENT) {
        error = UnitPath(name) + ": " + ErrnoText(errno);
        return false;
    }
    return bus_->Reload(error);
}

std::string SystemdServiceManager::StartCommand(const std::string& name) const {
    return "systemctl start " + ShellWord(name);
}

std::string SystemdServiceManager::StopCommand(const std::string& name) const {
    return "systemctl stop " + ShellWord(name);
}

std::unique_ptr<ServiceManager> CreateServiceManager(const MaintenanceSettings& settings) {
    // Nothing is contacted yet: the connection is made in Open.
    return std::make_unique<SystemdServiceManager>(settings.unitdir, CreateSdBus());
}

bool StartedByServiceManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

// The name is not needed, since systemd already knows which unit it started. serviceMain runs on
// the calling thread and its result is passed straight back.
int DispatchService(const std::string&, int (*serviceMain)()) {
    if (!StartedByServiceManager()) return -1;
    return serviceMain();
}

// The 0 keeps NOTIFY_SOCKET in the environment for later notifications. Without that variable the
// call does nothing.
void NotifyConsoleReady() { sd_notify(0, "READY=1"); }

void NotifyConsoleStopping() { sd_notify(0, "STOPPING=1"); }

// StartPending and Stopped have no assignment of their own here and send only the status text.
// Running with the text "ready" sends READY=1 and STATUS=ready on two lines.
void ReportServiceStatus(ServiceState state, std::string_view text) {
    std::string message;
    if (state == ServiceState::Running)
        message = "READY=1\n";
    else if (state == ServiceState::StopPending)
        message = "STOPPING=1\n";
    message.append("STATUS=");
    // One line: the protocol reads every further line as an assignment of its own.
    for (const char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
    sd_notify(0, message.c_str());
}

std::string ServiceLogDirectory() {
    // LogsDirectory= of the unit; several directories come separated by ':'.
    const char* dirs = std::getenv("LOGS_DIRECTORY");
    // The empty result tells ServiceMain to keep the default log directory.
    if (dirs == nullptr) return {};
    const std::string_view all(dirs);
    // "/var/log/a:/var/log/b" gives "/var/log/a"; without a colon find returns npos and substr
    // takes the whole value.
    return std::string(all.substr(0, all.find(':')));
}

}  // namespace vardok
