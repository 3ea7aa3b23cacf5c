// The transport-level device record as the transports see it: the device's
// description, whose `priv` holds the transport's own record. The device
// room extends it with the capture state; transports never see that part.
#pragma once

#include "qvoro.h"

struct qvoro_lldev {
    qvoro_dev_desc_t desc;
};
