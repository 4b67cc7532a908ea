#pragma once

// The system functions behind the protected folders and private files.
// Wine accepts a DACL without enforcing it and has no service accounts, so a
// test puts recorders in their place to see the exact arguments (and may
// hand them on to the real function).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

namespace durev::platform {

struct SecfileApi {
  decltype(&::ConvertStringSecurityDescriptorToSecurityDescriptorW) convertStringSecurityDescriptor =
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW;
  decltype(&::SetNamedSecurityInfoW) setNamedSecurityInfo = ::SetNamedSecurityInfoW;
  decltype(&::GetNamedSecurityInfoW) getNamedSecurityInfo = ::GetNamedSecurityInfoW;
  decltype(&::GetFileAttributesW) getFileAttributes = ::GetFileAttributesW;
  decltype(&::CreateDirectoryW) createDirectory = ::CreateDirectoryW;
  decltype(&::CreateFileW) createFile = ::CreateFileW;
  decltype(&::SetFileInformationByHandle) setFileInformationByHandle = ::SetFileInformationByHandle;
  decltype(&::MoveFileExW) moveFileEx = ::MoveFileExW;
};

// The functions in use, for the whole process. A test swaps entries while no
// other thread uses them and puts the old ones back.
SecfileApi& secfileApi();

}  // namespace durev::platform
