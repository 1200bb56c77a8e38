// Prints the systemd unit that --install-service writes, for the program installed at another
// path: the Debian package ships this text as its vardok.service, so the packaged unit and the
// one the command writes cannot drift apart. Not installed; the package build runs it.
//   vardok-unit --executable /usr/sbin/vardok [--name Vardok] [--display TEXT] [--account USER]
//               [--config /etc/vardok/vardok.ini] [--envfile /etc/vardok/vardok.env]
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/service_platform_systemd.h"
#include "config/command_line.h"

int main(int argc, char** argv) {
    using namespace vardok;
    SetCommandLine(std::vector<std::string>(argv, argv + argc));
    ServiceRegistration r =
        ServiceRegistrationFor(OptionValue("name", kDefaultServiceName),
                               OptionValue("display", kDefaultServiceDisplayName), OptionValue("account", ""), "");
    r.executable = OptionValue("executable", "");
    r.environmentFile = OptionValue("envfile", "");
    if (r.executable.empty() || r.executable.front() != '/' || !IsValidServiceName(r.name)) {
        std::fputs(
            "usage: vardok-unit --executable /absolute/path [--name NAME] [--display TEXT] [--account USER]\n"
            "                   [--config SETTINGS] [--envfile VARIABLES]\n",
            stderr);
        return 2;
    }
    try {
        std::fputs(SystemdUnitText(r).c_str(), stdout);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "vardok-unit: %s\n", e.what());
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
