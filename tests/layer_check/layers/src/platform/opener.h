#pragma once
#include "document_conversion/convert.h"
