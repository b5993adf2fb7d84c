#pragma once
// ApplicationError and its codes are the socket's, shared with the application (mcp/wire).

#include "mcp/wire/application_error.h"

namespace corvalune::mcp_protocol {

using mcp::wire::ApplicationError;
using mcp::wire::error_object;
using mcp::wire::read_application_error;
namespace codes = mcp::wire::codes;

}  // namespace corvalune::mcp_protocol
