#pragma once

// The advapi32 functions behind the system's Scm. Wine accepts some of the
// settings without acting on them (delayed start, failure actions), so a
// test puts recorders in their place to see the exact arguments.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsvc.h>

#include <memory>

#include "service/scm_internal.h"

namespace durev::service {

struct Advapi32 {
  decltype(&::OpenSCManagerW) openSCManager = ::OpenSCManagerW;
  decltype(&::OpenServiceW) openService = ::OpenServiceW;
  decltype(&::CreateServiceW) createService = ::CreateServiceW;
  decltype(&::ChangeServiceConfig2W) changeServiceConfig2 = ::ChangeServiceConfig2W;
  decltype(&::StartServiceW) startService = ::StartServiceW;
  decltype(&::ControlService) controlService = ::ControlService;
  decltype(&::QueryServiceStatus) queryServiceStatus = ::QueryServiceStatus;
  decltype(&::DeleteService) deleteService = ::DeleteService;
  decltype(&::CloseServiceHandle) closeServiceHandle = ::CloseServiceHandle;
};

// The Scm that calls these functions.
std::unique_ptr<Scm> newAdvapiScm(const Advapi32& api);

}  // namespace durev::service
