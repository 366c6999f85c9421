#pragma once

#include "routes/native_v1/cash_application/apply_workspace.h"
#include "routes/native_v1/cash_application/cash_application_side.h"

// The receivables side of cash application: customer receipts settling invoices.

namespace corvane {

const CashApplicationSide& receipt_cash_side();
const ApplyWorkspaceSide& receipt_workspace_side();

}  // namespace corvane
