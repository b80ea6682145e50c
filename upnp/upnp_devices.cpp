// SPDX-License-Identifier: BSD-2-Clause
// The devices this build serves.
#include "WFADevice.h"

device_record* upnp_device_table[] = {&WFADevice, nullptr};
