#include "protocol/companion_request_id.h"
