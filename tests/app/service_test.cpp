/*
 * Runs the install and uninstall commands against a real SystemdServiceManager whose bus is a fake
 * and whose unit folder is temporary, so no service on the machine is touched. A test sets
 * failures_ and states_, calls Run, and then checks the exit code, the printed text in output_,
 * the bus calls in calls_ and the unit files left on disk. The two inputs stay in force for later
 * runs until they are changed. The text of the unit is also checked directly and, where
 * systemd-analyze is installed, by that tool. Output is captured by redirecting the process's
 * standard output, so two runs must not overlap.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/service_platform_systemd.h"
#include "config/command_line.h"
#include "config/settings.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;

// systemd's manager as the commands see it: records the calls, fails where told to.
struct FakeBus : SystemdBus {
    // One entry per call in order, the call name followed by its argument after a blank, such as
    // "Stop vardok-test.service".
    std::vector<std::string> calls;
    std::map<std::string, std::string> failures;  // call name -> error text
    std::vector<std::string> states{"inactive"};  // ActiveState answers in turn; the last repeats

    // Records the call before deciding its result, so failed calls show up in calls too.
    bool Answer(const std::string& call, std::string& error) {
        calls.push_back(call);
        // The name is the text before the first blank: "Stop vardok-test.service" gives "Stop".
        // "Connect" has no blank, so find returns npos and substr keeps the whole word.
        const auto name = call.substr(0, call.find(' '));
        if (const auto f = failures.find(name); f != failures.end()) {
            error = f->second;
            return false;
        }
        return true;
    }
    bool Connect(std::string& error) override { return Answer("Connect", error); }
    bool Reload(std::string& error) override { return Answer("Reload", error); }
    bool Enable(const std::string& file, std::string& error) override { return Answer("Enable " + file, error); }
    bool Disable(const std::string& unit, std::string& error) override { return Answer("Disable " + unit, error); }
    bool Stop(const std::string& unit, std::string& error) override { return Answer("Stop " + unit, error); }
    // Takes the next state from the list. With {"active", "inactive"} the first call answers
    // "active" and later ones "inactive". The list must hold at least one entry, as front() on an
    // empty vector is undefined.
    bool ActiveState(const std::string& unit, std::string& state, std::string& error) override {
        if (!Answer("ActiveState " + unit, error)) return false;
        state = states.front();
        if (states.size() > 1) states.erase(states.begin());
        return true;
    }
};

// What the commands print, taken from standard output.
class StdoutCapture {
public:
    // Redirects at the descriptor level, so it catches what reaches descriptor 1 whichever output
    // library wrote it. The original is duplicated first, since dup2 closes it.
    explicit StdoutCapture(const fs::path& file) : file_(file) {
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Puts standard output back even when the command throws before Text is called.
    ~StdoutCapture() { Restore(); }
    // Ends the capture before reading, so the file is complete and the test framework's own
    // messages go to the real output again.
    std::string Text() {
        Restore();
        return test::ReadWholeFile(file_.string());
    }

private:
    // Runs from both Text and the destructor. The negative saved_ marks the work as done, so the
    // second call doesn't close a descriptor number that may since belong to another file.
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    // Duplicate of the real standard output, owned by this object while it is not negative.
    int saved_ = -1;
};

class ServiceCommandsTest : public ::testing::Test {
protected:
    // The units have a subfolder of their own, apart from the captured output, so a test can
    // assert that no unit was written by finding the folder empty.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("vardok-units-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "units");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a command against a manager over the fake bus; returns the exit code.
    int Run(const std::function<int(ServiceManager&)>& command) {
        auto owned = std::make_unique<FakeBus>();
        // The reference is taken before ownership moves into the manager. The move transfers only
        // the pointer, so the reference stays valid as long as the manager lives.
        FakeBus& bus = *owned;
        bus.failures = failures_;
        // A copy, because ActiveState consumes its list; states_ itself is unchanged and each run
        // starts from the first state.
        bus.states = states_;
        SystemdServiceManager manager((dir_ / "units").string(), std::move(owned));
        // Created right before the command, so only the command's own output lands in the file.
        StdoutCapture capture(dir_ / "stdout");
        const int code = command(manager);
        output_ = capture.Text();
        // Copied out here because the bus is destroyed with the manager when this function
        // returns.
        calls_ = bus.calls;
        return code;
    }
    // Takes the service name without its suffix: "vardok-test" reads units/vardok-test.service.
    std::string Unit(const std::string& name) const {
        return test::ReadWholeFile((dir_ / "units" / (name + ".service")).string());
    }

    fs::path dir_;
    // Keyed by the bare call name, as in {"Enable", "Access denied"}; assigning a new map also
    // lifts the earlier failures.
    std::map<std::string, std::string> failures_;
    std::vector<std::string> states_{"inactive"};
    std::string output_;
    std::vector<std::string> calls_;
};

// The percent sign in the display name is there to be escaped, since systemd treats % as the start
// of a specifier. The settings path swaps the program's extension for .ini, or adds it when there
// is none: /opt/a/vardok gives /opt/a/vardok.ini.
ServiceRegistration CheckRegistration(const std::string& executable) {
    ServiceRegistration r;
    r.name = "vardok-test";
    r.displayName = "Vardok для мобильного приложения 100%";
    r.description = "HTTP access. Настройки рядом.";
    r.executable = executable;
    r.arguments = {"--service", "--name", "vardok-test"};
    r.settingsFile = fs::path(executable).replace_extension(".ini").string();
    return r;
}

// Matches a complete line, so "CapabilityBoundingSet=" is found only with nothing after the equals
// sign. The very first line is not found, as it has no line break before it.
bool HasLine(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(ServiceCommandsTest, UnitFileText) {
    // The path gathers the characters that mean something to systemd in ExecStart: a blank, a
    // quote, a dollar, a percent sign and a backslash.
    ServiceRegistration r = CheckRegistration("/opt/my vardok/var\"dok$HOME%h\\x");
    const std::string unit = SystemdUnitText(r);
    // The settings file and the log named as they are on this system.
    EXPECT_TRUE(
        unit.starts_with("# HTTP access to the CRM database for the warehouse mobile application. "
                         "Настройки — /opt/my vardok/var\"dok$HOME%h\\x.ini, журнал — /var/log/vardok-test.\n"))
        << unit;
    // In ExecStart the quote becomes \", the backslash \\, the dollar $$ and the percent sign %%,
    // so systemd restores the literal path. The opening comment of the unit keeps the path
    // unescaped.
    for (const char* line :
         {"[Unit]", "Description=Vardok для мобильного приложения 100%%", "Documentation=man:vardok(8)",
          "Wants=network-online.target", "After=network-online.target", "[Service]", "Type=notify",
          "ExecStart=\"/opt/my vardok/var\\\"dok$$HOME%%h\\\\x\" \"--service\" \"--name\" \"vardok-test\"",
          "EnvironmentFile=-/etc/default/vardok-test", "DynamicUser=yes", "LogsDirectory=vardok-test",
          "LogsDirectoryMode=0750",
          // restarted after anything but bad settings: a database or port not ready yet is tried again
          "Restart=on-failure", "RestartSec=10s", "RestartPreventExitStatus=2", "NoNewPrivileges=yes",
          "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "PrivateDevices=yes",
          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "SystemCallFilter=@system-service",
          "CapabilityBoundingSet=", "[Install]", "WantedBy=multi-user.target"})
        EXPECT_TRUE(HasLine(unit, line)) << line << "\n" << unit;
    // With no account given the unit relies on DynamicUser, so a User line must not appear.
    EXPECT_EQ(unit.find("\nUser="), std::string::npos);
    EXPECT_EQ(unit.find("\nAfter=network.target"), std::string::npos);

    // the packaged unit keeps its variables beside its settings
    r.environmentFile = "/etc/vardok/vardok.env";
    // The leading minus tells systemd to start the service even if the variables file doesn't
    // exist.
    EXPECT_TRUE(HasLine(SystemdUnitText(r), "EnvironmentFile=-/etc/vardok/vardok.env"));
    EXPECT_NE(SystemdUnitText(r).find("можно держать в /etc/vardok/vardok.env с доступом"), std::string::npos);
    r.environmentFile.clear();

    // The account replaces DynamicUser. It stays set in r, so the copies made for the bad cases
    // below start with a valid account.
    r.account = "vardok";
    EXPECT_TRUE(HasLine(SystemdUnitText(r), "User=vardok"));
    EXPECT_EQ(SystemdUnitText(r).find("DynamicUser"), std::string::npos);
    // A program kept in a home folder stays readable.
    EXPECT_TRUE(HasLine(SystemdUnitText(CheckRegistration("/home/anna/vardok/vardok")), "ProtectHome=read-only"));

    // Nothing that could start a line of its own in the unit gets into it.
    struct Bad {
        // message is a fragment to be found in the error text, so a case can check as much or as
        // little of the wording as it needs.
        const char* name;
        std::function<void(ServiceRegistration&)> change;
        const char* message;
    };
    // clang-format off
    const Bad bads[] = {
        {"account with a line break", [](auto& b) { b.account = "a\nExecStartPre=/bin/sh"; }, "the account holds"},
        {"account with a blank", [](auto& b) { b.account = "a b"; }, "the account holds"},
        {"account with a tab", [](auto& b) { b.account = "tab\there"; }, "the account holds"},
        {"display name with a line break", [](auto& b) { b.displayName = "x\n[Service]"; }, "the display name holds"},
        {"folder with a line break", [](auto& b) { b = CheckRegistration("/opt/x\nExecStart=/bin/touch X/vardok"); },
         "the program's path holds a control character (a line break or the like): "
         "\"/opt/x\\nExecStart=/bin/touch X/vardok\"; move the program to a folder whose name has none"},
        {"folder with a carriage return", [](auto& b) { b.executable = "/opt/x\r/vardok"; },
         "the program's path holds a control character"},
        {"folder with DEL", [](auto& b) { b.executable = "/opt/x\x7f/vardok"; }, "\"/opt/x\\x7F/vardok\""},
        {"argument with a line break", [](auto& b) { b.arguments.back() = "v\nExecStart=/bin/sh"; },
         "an argument of the command line holds a control character: \"v\\nExecStart=/bin/sh\""},
        {"variables file with a line break", [](auto& b) { b.environmentFile = "/etc/x\nUser=root"; },
         "the variables file's path holds a control character: \"/etc/x\\nUser=root\""},
    };
    // clang-format on
    for (const auto& bad : bads) {
        SCOPED_TRACE(bad.name);
        // A new copy per case, so one case's damage doesn't trigger the error expected of the
        // next.
        ServiceRegistration b = r;
        bad.change(b);
        std::string error;
        // When nothing is thrown, error stays empty, the fragment isn't found and the case fails.
        // Any other exception type ends the test.
        try {
            SystemdUnitText(b);
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(bad.message), std::string::npos) << error;
    }

    for (const auto* name : {"Vardok", "vardok-2", "a_b.c:d"}) EXPECT_TRUE(IsValidServiceName(name)) << name;
    // The name becomes part of a file name, so a slash could lead out of the unit folder. The
    // samples also refuse an empty name, a leading dot, a blank, @ and letters outside ASCII.
    for (const auto* name : {"", "../etc/x", "a/b", ".hidden", "a b", "a@b", "Служба"})
        EXPECT_FALSE(IsValidServiceName(name)) << name;
}

// What an administrator checks before accepting a unit: systemd's own verdict on it.
TEST_F(ServiceCommandsTest, UnitPassesSystemdAnalyze) {
    if (test::RunCommand("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "no systemd-analyze";
    // verify wants the executable to exist: a real one, in a folder with a blank
    fs::create_directories(dir_ / "my bin");
    fs::copy_file("/bin/true", dir_ / "my bin" / "vardok");
    // without an account, with one, and as the Debian package ships it (its settings and
    // variables in a folder of their own)
    for (const char* account : {"", "daemon", "daemon packaged"}) {
        SCOPED_TRACE(std::string("account ") + account);
        ServiceRegistration r = CheckRegistration((dir_ / "my bin" / "vardok").string());
        r.name = "vardok-check";
        r.arguments = {"--service", "--name", "vardok-check"};
        // Takes the word before the first blank: "daemon packaged" gives "daemon", and the empty
        // string stays empty, meaning no account.
        r.account = std::string(account).substr(0, std::string(account).find(' '));
        if (std::string(account).ends_with("packaged")) {
            // Added after the usual arguments, so the packaged form differs from the others only
            // in where its settings and variables live.
            r.arguments.insert(r.arguments.end(), {"--config", "/etc/vardok/vardok.ini"});
            r.settingsFile = "/etc/vardok/vardok.ini";
            r.environmentFile = "/etc/vardok/vardok.env";
        }
        const fs::path unit = dir_ / "vardok-check.service";
        // The temporary stream closes at the end of the statement, so the tool reads a complete
        // file.
        std::ofstream(unit) << SystemdUnitText(r);
        std::string out;
        // The man page check is turned off because the unit names man:vardok(8), which need not be
        // installed where the test runs.
        EXPECT_EQ(test::RunCommand("systemd-analyze verify --man=no '" + unit.string() + "' 2>&1", &out), 0) << out;
        // The tool can print warnings and still return 0, so its output is searched as well. Only
        // the unit's own name counts, since messages about other units say nothing about this one.
        EXPECT_EQ(out.find("vardok-check.service"), std::string::npos) << out;
        // exposure at most 2.0 (the threshold counts tenths)
        EXPECT_EQ(
            test::RunCommand(
                "systemd-analyze security --offline=true --threshold=20 --no-pager '" + unit.string() + "' 2>&1", &out),
            0)
            << out;
        // Shows that the tool really rated this unit and did not just return 0.
        EXPECT_NE(out.find("Overall exposure level for vardok-check.service"), std::string::npos) << out;
    }
}

TEST_F(ServiceCommandsTest, InstallWritesEnablesAndNamesTheSettingsFile) {
    // Builds the command for Run. The strings are captured by value, so the returned function
    // doesn't refer to arguments that are already gone.
    const auto install = [](const std::string& account, const std::string& password) {
        return [account, password](ServiceManager& m) {
            return InstallService("vardok-test", "Vardok для мобильного приложения", account, password, m);
        };
    };
    ASSERT_EQ(Run(install("", "")), 0) << output_;
    const std::string unitPath = (dir_ / "units" / "vardok-test.service").string();
    EXPECT_EQ(output_,
              "Служба «vardok-test» зарегистрирована.\r\n"
              "  запуск:     systemctl start vardok-test\r\n"
              "  остановка:  systemctl stop vardok-test\r\n"
              "  настройки:  " +
                  SettingsFilePath() + "\r\n");
    // Reload comes before Enable, so systemd has reread the folder by the time the new unit is
    // enabled.
    EXPECT_EQ(calls_, (std::vector<std::string>{"Connect", "Reload", "Enable " + unitPath}));
    // Kept to compare with the file after the second install.
    const std::string unit = Unit("vardok-test");
    EXPECT_TRUE(
        unit.starts_with("# HTTP access to the CRM database for the warehouse mobile application. "
                         "Настройки — " +
                         SettingsFilePath() + ", журнал — /var/log/vardok-test.\n"))
        << unit;
    EXPECT_NE(unit.find("\nExecStart=\"" + ExecutablePath() + "\" \"--service\" \"--name\" \"vardok-test\"\n"),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("\nUser="), std::string::npos);

    // installing again changes nothing
    ASSERT_EQ(Run(install("other", "")), 0);
    // The second call asks for a different account, yet it returns 0 and leaves the unit
    // untouched. Changing a registered service therefore takes removing the unit first.
    EXPECT_EQ(output_, "Служба «vardok-test» уже зарегистрирована.\r\n");
    EXPECT_EQ(Unit("vardok-test"), unit);

    // a settings file named by --config is the one the service reads
    const std::vector<std::string> saved = CommandLine();
    const fs::path named = dir_ / "my settings.ini";
    std::ofstream(named) << "[db]\n";
    // InstallService has no parameter for the settings file and takes it from the process-wide
    // command line. The blank in the file name also tests the quoting in ExecStart.
    SetCommandLine({"vardok", "--install-service", "--config", named.string()});
    // With the old unit in place the command would stop at "already registered" and write nothing.
    fs::remove(unitPath);
    ASSERT_EQ(Run(install("", "")), 0) << output_;
    // Put back before the checks, since later tests in this process read the same command line.
    SetCommandLine(saved);
    EXPECT_NE(output_.find("  настройки:  " + named.string() + "\r\n"), std::string::npos) << output_;
    EXPECT_NE(Unit("vardok-test")
                  .find("\nExecStart=\"" + ExecutablePath() +
                        "\" \"--service\" \"--name\" \"vardok-test\" \"--config\" \"" + named.string() + "\"\n"),
              std::string::npos)
        << Unit("vardok-test");
    EXPECT_TRUE(Unit("vardok-test")
                    .starts_with("# HTTP access to the CRM database for the warehouse mobile application. "
                                 "Настройки — " +
                                 named.string() + ", журнал"))
        << Unit("vardok-test");

    // an account is written, a password is not
    fs::remove(unitPath);
    ASSERT_EQ(Run(install("svc-vardok", "secret")), 0) << output_;
    EXPECT_NE(Unit("vardok-test").find("\nUser=svc-vardok\n"), std::string::npos);
    // The unit is a plain text file, so the password must not appear anywhere in it, comments
    // included.
    EXPECT_EQ(Unit("vardok-test").find("secret"), std::string::npos);
    EXPECT_NE(output_.find("  пароль:     systemd не нужен и нигде не сохранён\r\n"), std::string::npos) << output_;
}

TEST_F(ServiceCommandsTest, RegisterRefusesAHostileProgramPath) {
    // What --install-service run from such a folder hands over: refused before anything is
    // written, reloaded or enabled (the command then ends with 6).
    ServiceRegistration r = CheckRegistration((dir_ / "x\nExecStart=/bin/touch X" / "vardok").string());
    std::string error;
    // Calls the manager directly because InstallService offers no way to choose the program's
    // path. The lambda returns 6 if either Open or Register fails, so the checks that follow show
    // which one refused.
    ASSERT_EQ(Run([&](ServiceManager& m) {
                  std::string ignored;
                  return m.Open(ServiceManagerAccess::Register, ignored) && m.Register(r, error) ? 0 : 6;
              }),
              6);
    EXPECT_NE(error.find("the program's path holds a control character"), std::string::npos) << error;
    // Connect alone shows that Open succeeded and Register stopped before Reload and Enable.
    EXPECT_EQ(calls_, (std::vector<std::string>{"Connect"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "units"));
}

TEST_F(ServiceCommandsTest, InstallFailures) {
    const auto install = [](const std::string& name) {
        return [name](ServiceManager& m) { return InstallService(name, "Vardok", "", "", m); };
    };
    // Without a connection the command ends with 5, which separates an unreachable manager from a
    // registration that failed with 6.
    failures_ = {{"Connect", "No such file or directory (2)"}};
    EXPECT_EQ(Run(install("vardok-test")), 5);
    EXPECT_EQ(output_,
              "Не удалось открыть диспетчер служб: No such file or directory (2)\r\n"
              "Запустите команду от имени администратора.\r\n");

    // The new map has no Connect entry, so this run gets as far as Enable, after the unit has been
    // written.
    failures_ = {{"Enable", "Access denied (org.freedesktop.DBus.Error.AccessDenied)"}};
    EXPECT_EQ(Run(install("vardok-test")), 6);
    EXPECT_EQ(output_,
              "Не удалось зарегистрировать службу: Access denied (org.freedesktop.DBus.Error.AccessDenied)\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "units" / "vardok-test.service"));  // nothing half-registered
    // The last call is a second Reload, which makes systemd forget the unit whose file was just
    // removed.
    EXPECT_EQ(calls_.back(), "Reload");

    failures_.clear();
    EXPECT_EQ(Run(install("../escape")), 6);
    EXPECT_TRUE(output_.starts_with("Не удалось зарегистрировать службу: invalid service name")) << output_;
    // Joined to the unit folder, "../escape" would have produced escape.service one level up, in
    // dir_.
    EXPECT_FALSE(fs::exists(dir_ / "escape.service"));

    // a unit directory we may not write is a manager we may not change
    if (::geteuid() != 0) {
        // Only done for ordinary users, as root writes regardless of the permission bits and the
        // failure would not occur.
        fs::permissions(dir_ / "units", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(Run(install("vardok-test")), 5);
        EXPECT_NE(output_.find("Permission denied (13)"), std::string::npos) << output_;
        // Returns the write permission, without which nothing inside the folder could be removed
        // at clean-up.
        fs::permissions(dir_ / "units", fs::perms::owner_all);
    }
}

TEST_F(ServiceCommandsTest, UninstallStopsWaitsAndRemoves) {
    // The last argument is the pause between polls; at one millisecond the full wait of 30 polls
    // stays short.
    const auto uninstall = [](ServiceManager& m) {
        return UninstallService("vardok-test", m, std::chrono::milliseconds(1));
    };
    // No unit file exists yet, and removing a service that isn't there counts as success.
    EXPECT_EQ(Run(uninstall), 0);
    EXPECT_EQ(output_, "Служба «vardok-test» не найдена.\r\n");

    // A file with the right name is enough to make the service count as registered; its content
    // doesn't matter here.
    std::ofstream(dir_ / "units" / "vardok-test.service") << "[Unit]\n";
    states_ = {"active", "deactivating", "inactive"};
    EXPECT_EQ(Run(uninstall), 0);
    EXPECT_EQ(output_, "Останавливаю службу...\r\nСлужба «vardok-test» удалена.\r\n");
    // "active" leads to Stop, "deactivating" to one more poll, and "inactive" ends the wait.
    // Disable comes before the closing Reload, so systemd rereads the folder once the unit is
    // gone.
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"Connect", "ActiveState vardok-test.service", "Stop vardok-test.service",
                                        "ActiveState vardok-test.service", "ActiveState vardok-test.service",
                                        "Disable vardok-test.service", "Reload"}));
    EXPECT_FALSE(fs::exists(dir_ / "units" / "vardok-test.service"));

    // a service that never stops: 30 polls, then the removal goes ahead
    std::ofstream(dir_ / "units" / "vardok-test.service") << "[Unit]\n";
    states_ = {"active"};
    EXPECT_EQ(Run(uninstall), 0);
    // One query before Stop decides whether the service is running, and 30 polls follow: 1 + 30 =
    // 31.
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "ActiveState vardok-test.service"), 31);

    std::ofstream(dir_ / "units" / "vardok-test.service") << "[Unit]\n";
    states_ = {"inactive"};
    failures_ = {{"Disable", "Access denied (org.freedesktop.DBus.Error.AccessDenied)"}};
    // An inactive service needs no stopping, so the refusal at Disable is the first failure and
    // gives 7, the code for a failed removal.
    EXPECT_EQ(Run(uninstall), 7);
    EXPECT_EQ(output_, "Не удалось удалить службу: Access denied (org.freedesktop.DBus.Error.AccessDenied)\r\n");

    // Fails before the unit is looked at, so the result is 5 whether or not the service is
    // registered.
    failures_ = {{"Connect", "No such file or directory (2)"}};
    EXPECT_EQ(Run(uninstall), 5);
    EXPECT_EQ(output_,
              "Не удалось открыть диспетчер служб: No such file or directory (2)\r\n"
              "Запустите команду от имени администратора.\r\n");
}

}  // namespace
}  // namespace vardok
