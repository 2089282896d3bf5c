// The two ServiceManager implementations behind ServiceManager::ForSystem().
#pragma once

#include <memory>
#include <string>

#include "platform/service.h"

namespace lumo::platform {

std::unique_ptr<ServiceManager> MakeSupervisor();
std::unique_ptr<ServiceManager> MakeSystemd();

// Service names become file names: letters, digits, '_', '-', '.' and '@',
// not starting with '.'.
bool IsValidServiceName(const std::string& name);

// <RunDir>/<name>.pid, written by the program itself in its "-service" run.
std::string PidFilePath(const std::string& name);

}  // namespace lumo::platform
