// The owner-identity refresh run after every change pass: while the host has
// no binding key for this machine, it builds one from the owner identifiers
// the host knows, sends the user-assets report and stores the key.
#pragma once

#include "platform/Env.h"
#include "report/CHostResReport.h"

void UpdateOwnerIdentity(hostres::Env& env, CHostResReport& report);
