#pragma once

#include "routes/native_v1/cash_application/apply_workspace.h"
#include "routes/native_v1/cash_application/cash_application_side.h"

// The payables side of cash application: vendor payments whose vendor advances settle the
// vendor's bills. The :apply and :unapply actions and the apply-AP workspace run the
// shared cash-application engines over this descriptor.

namespace corvane {

const CashApplicationSide& payables_application_side();
const ApplyWorkspaceSide& payables_workspace_side();

}  // namespace corvane
