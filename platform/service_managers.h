// The two ServiceManager implementations behind ServiceManager::ForSystem().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"

namespace lumo::platform {

std::unique_ptr<ServiceManager> MakeSupervisor();
std::unique_ptr<ServiceManager> MakeSystemd();

// Service names become file names: letters, digits, '_', '-', '.' and '@',
// not starting with '.'.
bool IsValidServiceName(const std::string& name);

// The unit file of a service; `units` are the dependencies that are units.
// Lines of the config must hold no line breaks (Create checks).
std::string SystemdUnitText(const ServiceConfig& config, const std::vector<std::string>& units);

// <RunDir>/<name>.pid, written by the program itself in its "-service" run.
std::string PidFilePath(const std::string& name);

}  // namespace lumo::platform
