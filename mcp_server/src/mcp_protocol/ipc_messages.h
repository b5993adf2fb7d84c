#pragma once
// The request and reply lines of the application socket are defined once, in mcp/wire, for both sides.

#include "mcp/wire/ipc_messages.h"
#include "mcp_protocol/app_environment.h"
#include "mcp_protocol/application_error.h"
#include "mcp_protocol/line_reader.h"

namespace corvalune::mcp_protocol {

using mcp::wire::AppReply;
using mcp::wire::decode_reply;
using mcp::wire::encode_request;
using mcp::wire::IpcRequest;
using mcp::wire::Operation;

}  // namespace corvalune::mcp_protocol
