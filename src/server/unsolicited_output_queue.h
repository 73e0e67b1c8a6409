#pragma once
// The queue lives in the foundation, where Pub/Sub and replication reach it too.
#include "foundation/unsolicited_output_queue.h"
