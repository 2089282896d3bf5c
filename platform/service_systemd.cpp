// Services as systemd units: /etc/systemd/system/<name>.service (under
// LUMO_ROOT when that is set), controlled through systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_managers.h"

namespace lumo::platform {
namespace {

std::string UnitName(const std::string& name) { return name + ".service"; }

// With LumoRoot() empty this is the plain system path; a set root prefixes it, e.g.
// "/r/etc/systemd/system/x.service".
std::string UnitPath(const std::string& name) {
    return LumoRoot() + "/etc/systemd/system/" + UnitName(name);
}

// Arguments are taken by value so "systemctl" can be put in front without touching the caller's
// vector; callers treat 0 as success.
int Systemctl(std::vector<std::string> arguments, std::string* output = nullptr) {
    arguments.insert(arguments.begin(), "systemctl");
    return RunProgram(arguments, output);
}

// "KEY=value" lines of systemctl show.
std::string ShowValue(const std::string& output, const std::string& key) {
    // Only the first line starting with "KEY=" counts; rfind(…, 0) anchors the match at the line
    // start, so "LoadState=loaded" with key "LoadState" gives "loaded". Empty when the key is
    // absent.
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// Percent signs start specifiers and dollar signs variables in unit files.
std::string EscapeUnitText(const std::string& text) {
    // Doubling makes both characters literal, e.g. "50%" becomes "50%%".
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else if (c == '$') out += "$$";
        else out += c;
    }
    return out;
}

// One word of ExecStart, quoted so blanks and quotes survive.
std::string QuoteWord(const std::string& word) {
    // Unit escaping runs first, then backslashes and quotes are escaped inside the quotes, so a"b
    // becomes "a\"b".
    std::string out = "\"";
    for (char c : EscapeUnitText(word)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A line break would end the directive and turn the rest of the text into unit lines of its own.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool IsLoadedUnit(const std::string& name) {
    std::string output;
    // A failing systemctl counts as not loaded, so that dependency is left out instead of failing
    // Create.
    if (Systemctl({"show", "-p", "LoadState", UnitName(name)}, &output) != 0) return false;
    return ShowValue(output, "LoadState") == "loaded";
}

}  // namespace

std::string SystemdUnitText(const ServiceConfig& config, const std::vector<std::string>& units) {
    std::string unit = "[Unit]\nDescription=" + EscapeUnitText(config.displayName) + "\n";
    for (const std::string& dependency : units)
        unit += "After=" + UnitName(dependency) + "\nWants=" + UnitName(dependency) + "\n";
    // The program is quoted like each argument, so a path with blanks stays one word.
    unit += "\n[Service]\nType=simple\nExecStart=" + QuoteWord(config.program);
    for (const std::string& a : config.arguments) unit += " " + QuoteWord(a);
    unit += config.restartOnFailure ? "\nRestart=on-failure\nRestartSec=5" : "\nRestart=no";
    unit += "\nTimeoutStopSec=30\n\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

namespace {

class Systemd final : public ServiceManager {
public:
    bool Create(const ServiceConfig& config) override {
        if (!IsValidServiceName(config.name) || config.program.empty()) return false;
        if (HasLineBreak(config.displayName) || HasLineBreak(config.program)) return false;
        for (const std::string& a : config.arguments)
            if (HasLineBreak(a)) return false;
        std::string path = UnitPath(config.name);
        struct stat st;
        // An existing unit file is never overwritten; Create fails instead.
        if (::stat(path.c_str(), &st) == 0) return false;

        // The adapter is an interface, not a unit; only units order the start.
        std::vector<std::string> units;
        for (const std::string& dependency : config.dependencies)
            if (IsValidServiceName(dependency) && IsLoadedUnit(dependency)) units.push_back(dependency);
        std::string unit = SystemdUnitText(config, units);

        if (!MakeDirs(LumoRoot() + "/etc/systemd/system")) return false;
        {
            // The scope closes the file before daemon-reload, so systemd reads the whole unit.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << unit;
            if (!out.flush()) return false;
        }
        // The reload's result is ignored; only a failed enable undoes the work, removing the file
        // and reloading again so no half-installed unit remains.
        Systemctl({"daemon-reload"});
        if (Systemctl({"enable", UnitName(config.name)}) != 0) {
            ::unlink(path.c_str());
            Systemctl({"daemon-reload"});
            return false;
        }
        return true;
    }

    bool Delete(const std::string& name) override {
        if (!IsValidServiceName(name)) return false;
        std::string path = UnitPath(name);
        // Disabling may fail for a unit that was never enabled; the result depends only on
        // removing the file.
        Systemctl({"disable", UnitName(name)});
        bool removed = ::unlink(path.c_str()) == 0;
        Systemctl({"daemon-reload"});
        return removed;
    }

    bool Start(const std::string& name) override {
        if (!IsValidServiceName(name)) return false;
        // --no-block: the flows poll the state, as they do for any manager.
        return Systemctl({"start", "--no-block", UnitName(name)}) == 0;
    }

    bool Stop(const std::string& name) override {
        // Query also checks the name, so an invalid name ends as kNotInstalled and Stop returns
        // false, as it does for a stopped service.
        ServiceState state = Query(name);
        if (state != ServiceState::kRunning && state != ServiceState::kStartPending) return false;
        return Systemctl({"stop", "--no-block", UnitName(name)}) == 0;
    }

    ServiceState Query(const std::string& name) override {
        if (!IsValidServiceName(name)) return ServiceState::kNotInstalled;
        std::string output;
        if (Systemctl({"show", "-p", "LoadState", "-p", "ActiveState", UnitName(name)}, &output) != 0)
            return ServiceState::kNotInstalled;
        if (ShowValue(output, "LoadState") != "loaded") return ServiceState::kNotInstalled;
        std::string active = ShowValue(output, "ActiveState");
        // A reloading unit is still serving, so it counts as running; "inactive", "failed" and any
        // other state fall through to kStopped.
        if (active == "active" || active == "reloading") return ServiceState::kRunning;
        if (active == "activating") return ServiceState::kStartPending;
        if (active == "deactivating") return ServiceState::kStopPending;
        return ServiceState::kStopped;
    }
};

}  // namespace

std::unique_ptr<ServiceManager> MakeSystemd() { return std::make_unique<Systemd>(); }

}  // namespace lumo::platform
