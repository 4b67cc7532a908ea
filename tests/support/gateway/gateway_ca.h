#pragma once
// The development gateway's throw-away certificate authority, under the
// names the tests use.

#include "core/ca.h"

namespace durev::testsupport {

using GatewayCA = devgateway::GatewayCA;
using devgateway::VerifyEd25519;

}  // namespace durev::testsupport
