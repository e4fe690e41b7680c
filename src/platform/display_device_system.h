// Inside the display devices: the system's devices over DirectDraw 7 (display_device_win32.cpp),
// Windows builds only. Same contracts as enumerateDisplayDevices and createDisplayDevice.
#pragma once

#ifdef _WIN32

#include <memory>

#include "platform/display_device.h"

namespace kalmo::platform {

DdResult systemEnumerateDisplayDevices(const DdEnumCallback &callback);
DdResult systemCreateDisplayDevice(const DdGuid *guid, std::shared_ptr<DdDevice> *out);

}  // namespace kalmo::platform

#endif
