#include "handler/batch_admission.h"

#include "wire/body.h"

namespace hostprobe::handler {

BatchAdmission& BatchAdmission::Shared() {
  static BatchAdmission admission(kDefaultBatchItemsInFlight, kBatchBodyBytesInFlight);
  return admission;
}

std::optional<exec::BudgetShare> BatchAdmission::StartDecoding(std::string_view encoding, std::size_t body_bytes) {
  const std::size_t bytes = encoding.empty() ? body_bytes : wire::kMaxDecodedBodyBytes;
  if (!body_bytes_.TryTakeOrAlone(bytes)) return std::nullopt;
  return exec::BudgetShare(body_bytes_, bytes);
}

std::optional<exec::BudgetShare> BatchAdmission::AdmitItems(std::size_t items) {
  if (!items_.TryTakeOrAlone(items)) return std::nullopt;
  return exec::BudgetShare(items_, items);
}

}  // namespace hostprobe::handler
