#include "platform/service.h"
