#pragma once
#include "platform/opener.h"
